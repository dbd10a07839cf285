// Posted messages reach their view in order, from any thread, and never a
// view that is gone.
#include <QCoreApplication>
#include <atomic>
#include <thread>
#include <vector>

#include "ui/parent_view.h"
#include "ui_fixture.h"

namespace zantor::test {
namespace {

// Keeps each message it is handed, in order of arrival, so a test can compare the list afterwards.
// The handler does not call the base class, so a recorded message has no further effect here.
class RecordingView : public CParentView {
 public:
  RecordingView(ViewContext& context, QWidget* frame) : CParentView(context, 2129, frame) {}
  std::vector<PostedMessage> received;

 protected:
  void OnViewMessage(uint32_t message, int64_t wParam, int64_t lParam) override {
    received.push_back({message, wParam, lParam});
  }
};

TEST(ViewMessages, PostsFromSeveralThreadsArriveAllAndInOrderPerThread) {
  UiEnvironment env;
  RecordingView view(env.context(), nullptr);
  constexpr int kThreads = 4;
  constexpr int kPosts = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each post carries its thread number as wParam and its place in that thread's sequence as
    // lParam; the check below rebuilds the order from these two.
    threads.emplace_back([target = view.messageTarget(), t] {
      for (int i = 0; i < kPosts; ++i) target->Post(WM_DELETE_STATUS, t, i);
    });
  }
  // With all the threads joined, the 2000 posts have been made before the single round of event
  // processing that must deliver them.
  for (auto& thread : threads) thread.join();
  ProcessEvents();

  ASSERT_EQ(view.received.size(), size_t{kThreads * kPosts});
  std::vector<int64_t> next(kThreads, 0);
  // Threads may interleave freely, so each has its own counter: (0,0), (1,0), (0,1) passes, while
  // (0,1) ahead of (0,0) fails because next[0] is still 0.
  for (const PostedMessage& m : view.received) {
    EXPECT_EQ(m.message, WM_DELETE_STATUS);
    ASSERT_EQ(m.lParam, next[m.wParam]) << "thread " << m.wParam << " out of order";
    ++next[m.wParam];
  }
}

TEST(ViewMessages, KeepsLargeValues) {
  UiEnvironment env;
  RecordingView view(env.context(), nullptr);
  // 5 << 40 is 5497558138880, which 32 bits cannot hold, and -7 shows a lost sign.
  view.PostMessage(WM_NET_DOWNLOAD_SIZE, -7, int64_t{5} << 40);
  ProcessEvents();
  ASSERT_EQ(view.received.size(), 1u);
  EXPECT_EQ(view.received[0], (PostedMessage{WM_NET_DOWNLOAD_SIZE, -7, int64_t{5} << 40}));
}

TEST(ViewMessages, NothingReachesAViewThatIsGone) {
  UiEnvironment env;
  auto* view = new RecordingView(env.context(), nullptr);
  // This shared pointer keeps the target alive after the view is deleted, so the later posts still
  // have an object to call.
  std::shared_ptr<MessageTarget> target = view->messageTarget();
  // Queued before the view goes, and posted by a worker while and after it goes.
  for (int i = 0; i < 10; ++i) target->Post(WM_DELETE_STATUS, DELETE_ITEM_DONE, i);
  std::atomic<bool> stop = false;
  std::thread worker([&] {
    while (!stop) target->Post(WM_DELETE_STATUS, DELETE_ITEM_DONE, 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  delete view;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  // The worker uses stop and target by reference, so it must end before they go out of scope.
  worker.join();
  target->Post(WM_DELETE_STATUS, DELETE_FINISHED, 0);
  // A delivery to the freed view would be a use after free (ASan) or a crash.
  ProcessEvents();
  SUCCEED();
}

TEST(ViewMessages, CloseButtonPostsCloseToTheView) {
  UiEnvironment env;
  ProgramWindow program(env);
  auto* view = new RecordingView(env.context(), program.frame.get());
  view->show();
  view->raise();
  ProcessEvents();
  ClickControl(view, kCloseButtonId);
  ProcessEvents();
  ASSERT_EQ(view->received.size(), 1u);
  EXPECT_EQ(view->received[0].message, WM_CLOSE);
  EXPECT_TRUE(program.frame->isVisible()) << "the view decides what a close does";
}

}  // namespace
}  // namespace zantor::test
