/*
 * Checks the queue that hands task items from one thread to another, and the message target that
 * does the same for posted messages. Both must keep the order of arrival, and a wait on either
 * ends by itself when nothing comes.
 */
#include "core/task_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/message_target.h"

namespace zantor {
namespace {

TaskItem Item(const std::string& name, int row) {
  TaskItem item;
  item.name = name;
  item.version = "V1.00";
  item.language = "EN";
  item.packageFile = PackageFileName(item.name, item.version, item.language);
  item.row = row;
  return item;
}

TEST(TaskQueueTest, NewItemIsEmptyWithNoRow) {
  TaskItem item;
  EXPECT_TRUE(item.name.empty() && item.version.empty() && item.language.empty() &&
              item.packageFile.empty());
  EXPECT_EQ(item.row, -1);
}

// Take reports an empty queue by returning false and must not clear the caller's item, which may
// still hold an earlier task.
TEST(TaskQueueTest, TakeOnEmptyLeavesItemUntouched) {
  TaskQueue queue;
  TaskItem item = Item("BENZ", 7);
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_FALSE(queue.Take(item));
  EXPECT_EQ(item.name, "BENZ");
  EXPECT_EQ(item.row, 7);
  EXPECT_EQ(item.packageFile, "BENZ_V1.00_EN.Zip");
}

TEST(TaskQueueTest, FirstInFirstOutAndClearDropsEarlierItems) {
  TaskQueue queue;
  queue.Push(Item("A", 0));
  queue.Push(Item("B", 1));
  queue.Clear();
  queue.Push(Item("C", 2));
  queue.Push(Item("D", 3));
  TaskItem item;
  ASSERT_TRUE(queue.Take(item));
  EXPECT_EQ(item.name, "C");
  ASSERT_TRUE(queue.Take(item));
  EXPECT_EQ(item.name, "D");
  EXPECT_FALSE(queue.Take(item));
  EXPECT_TRUE(queue.IsEmpty());
}

TEST(TaskQueueTest, ConsumerOnAnotherThreadSeesEveryItemInOrder) {
  TaskQueue queue;
  constexpr int kCount = 2000;
  std::vector<int> rows;
  std::thread consumer([&] {
    while (static_cast<int>(rows.size()) < kCount) {
      TaskItem item;
      if (queue.Take(item)) {
        rows.push_back(item.row);
      } else {
        // The timeout only bounds one wait; the loop then tries Take again, so a wait that ends
        // without an item does no harm.
        queue.WaitNotEmpty(std::chrono::milliseconds(100));
      }
    }
  });
  for (int i = 0; i < kCount; ++i) queue.Push(Item("X", i));
  // Only the consumer touches rows until this join, so reading it afterwards needs no lock.
  consumer.join();
  ASSERT_EQ(static_cast<int>(rows.size()), kCount);
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(rows[i], i);
}

TEST(TaskQueueTest, WakeEndsAWaitOnAnEmptyQueue) {
  TaskQueue queue;
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.Wake();
  });
  // False means that no item is there, even though Wake ended the wait. Were Wake ignored, the
  // call would last the full five minutes.
  EXPECT_FALSE(queue.WaitNotEmpty(std::chrono::minutes(5)));
  waker.join();
}

TEST(MessageQueueTargetTest, KeepsPostingOrderAcrossThreads) {
  MessageQueueTarget target;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) target.Post(0x466, i, -1);
  });
  for (int i = 0; i < 100; ++i) {
    PostedMessage message{};
    ASSERT_TRUE(target.Next(message, 5000));
    EXPECT_EQ(message.wParam, i);
    EXPECT_EQ(message.lParam, -1);
  }
  poster.join();
  PostedMessage none{};
  // All 100 messages have been taken, so this must time out after 10 ms; true would mean one was
  // delivered twice.
  EXPECT_FALSE(target.Next(none, 10));
}

}  // namespace
}  // namespace zantor
