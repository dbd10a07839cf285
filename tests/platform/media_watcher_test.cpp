/*
 * Checks that a watcher notices mounts and unmounts, times out on a quiet table and stays silent
 * about changes already acknowledged. The tests that mount something create the watcher first, so
 * that the mount is a change from its point of view.
 */
#include "platform/media_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/mount.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

using test::Mount;
using test::TempDir;

// Mounts made by other programs on this machine would count as changes; a
// namespace of our own keeps the table quiet unless the test changes it.
class MediaWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A skip in SetUp keeps the test body from running, so no mount is tried without the needed
    // rights.
    if (!test::EnterPrivateMountNamespace(&why)) GTEST_SKIP() << "needs root: " << why;
  }
  TempDir dir;
};

TEST_F(MediaWatcherTest, MountAndUnmountAreChanges) {
  MediaWatcher watcher;
  ASSERT_TRUE(watcher.ok());
  ASSERT_GE(watcher.fd(), 0);

  Mount mount = Mount::Tmpfs(dir.path());
  ASSERT_TRUE(mount.mounted()) << mount.error();
  EXPECT_TRUE(watcher.Wait(1000));
  // Without this, the second Wait could return true because of the mount and say nothing about the
  // unmount.
  watcher.Acknowledge();

  ASSERT_TRUE(mount.Unmount()) << mount.error();
  EXPECT_TRUE(watcher.Wait(1000));
}

TEST_F(MediaWatcherTest, BindMountOfAFolderIsAChange) {
  TempDir source;
  MediaWatcher watcher;
  Mount mount = Mount::Bind(source.path(), dir.path());
  ASSERT_TRUE(mount.mounted()) << mount.error();
  EXPECT_TRUE(watcher.Wait(1000));
}

TEST_F(MediaWatcherTest, QuietTableTimesOut) {
  MediaWatcher watcher;
  ASSERT_TRUE(watcher.ok());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(watcher.Wait(150));
  // The bound lies 10 ms below the timeout, which leaves room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
}

TEST_F(MediaWatcherTest, AcknowledgedChangeIsNotReportedAgain) {
  MediaWatcher watcher;
  Mount mount = Mount::Tmpfs(dir.path());
  ASSERT_TRUE(mount.mounted()) << mount.error();
  // Acknowledge without waiting first also covers the change.
  watcher.Acknowledge();
  EXPECT_FALSE(watcher.Wait(150));

  ASSERT_TRUE(mount.Unmount()) << mount.error();
  ASSERT_TRUE(watcher.Wait(1000));
  watcher.Acknowledge();
  EXPECT_FALSE(watcher.Wait(150));
}

TEST_F(MediaWatcherTest, ChangeWhileBlockedWakesTheWaiter) {
  MediaWatcher watcher;
  // The thread starts after SetUp and so inherits the private mount namespace.
  std::thread mounter([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Mount mount = Mount::Tmpfs(dir.path());
  });
  // This must not become an ASSERT: returning before the join would destroy a joinable thread,
  // which ends the whole program. The limit is far above the 100 ms delay, so a true result means
  // the mount woke the waiter.
  EXPECT_TRUE(watcher.Wait(5000));
  mounter.join();
}

// Uses no fixture because nothing is mounted, so it also runs without root.
TEST(MediaWatcher, MissingTableIsNotOk) {
  TempDir dir;
  MediaWatcher watcher((dir.path() / "absent").string());
  EXPECT_FALSE(watcher.ok());
  EXPECT_EQ(watcher.fd(), -1);
  EXPECT_FALSE(watcher.Wait(0));
  watcher.Acknowledge();  // harmless
}

}  // namespace
}  // namespace zantor
