// The register's record writer tells when it has written all it was handed,
// so a quit waiting for the records is woken instead of looking.
#include "ui/run_records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace zantor::test {
namespace {

TEST(RecordWriterTest, SaysItIsDrainedOnceEveryJobHandedOverHasRun) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::vector<int> ran;
  std::vector<std::vector<int>> ranAtDrained;
  bool idleAtDrained = true;

  RecordWriter writer;
  writer.OnDrained([&] {
    // Said after the job's end, outside the writer's lock: Idle answers.
    const bool idle = writer.Idle();
    std::lock_guard lock(mutex);
    ranAtDrained.push_back(ran);
    idleAtDrained = idleAtDrained && idle;
    changed.notify_all();
  });
  writer.Post([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return release; });
    ran.push_back(1);
  });
  // Handed over while the first runs: no word between the two.
  writer.Post([&] {
    std::lock_guard lock(mutex);
    ran.push_back(2);
  });
  EXPECT_FALSE(writer.Idle());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return !ranAtDrained.empty(); }));
    EXPECT_EQ(ranAtDrained, (std::vector<std::vector<int>>{{1, 2}}));
  }
  EXPECT_TRUE(writer.Idle());

  // A later job is told again.
  writer.Post([&] {
    std::lock_guard lock(mutex);
    ran.push_back(3);
  });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(
      changed.wait_for(lock, std::chrono::seconds(30), [&] { return ranAtDrained.size() == 2; }));
  EXPECT_EQ(ranAtDrained.back(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(idleAtDrained);
}

}  // namespace
}  // namespace zantor::test
