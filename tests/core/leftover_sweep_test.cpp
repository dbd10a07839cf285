#include "core/leftover_sweep.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_identity.h"
#include "support/ended_process.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;

TEST(LeftoverSweep, APidInUseByAnotherProcessDoesNotKeepACopy) {
  test::TempDir root;
  const fs::path version = root.path() / "Velmora/Vehicles/Benz/V10.00";
  fs::create_directories(version);
  std::string error;
  ASSERT_TRUE(
      AddJournalEntry(root.path(), {"benz", "V10.00", "EN", "2026-12-15T10:00:00Z"}, &error))
      << error;
  const uint64_t initStart = ProcessStartTime(1).value_or(0);
  const uint64_t ownStart = OwnStartTime();
  const pid_t parent = ::getppid();
  const pid_t dead = test::EndedProcessId();
  const std::string journal = std::string(kJournalFileName) + ".";
  struct Case {
    fs::path folder;
    std::string name;
    bool leftover;
  };
  const std::vector<Case> cases = {
      // pid 1 always runs: only its start time tells a reused pid.
      {version, ".uzcopy-1-" + std::to_string(initStart + 1) + "-0.tmp", true},
      {version, ".uzcopy-1-" + std::to_string(initStart) + "-0.tmp", false},
      {root.path(), journal + "1-" + std::to_string(initStart + 1) + ".new", true},
      {root.path(), journal + "1-" + std::to_string(initStart) + ".new", false},
      // Older names carry the pid alone: they go once no process has it.
      {version, ".uzcopy-" + std::to_string(parent) + "-0.tmp", false},
      {version, ".uzcopy-" + std::to_string(dead) + "-0.tmp", true},
      {version, ".uzcopy-" + std::to_string(parent) + "-c0.tmp", false},
      {version, ".uzcopy-" + std::to_string(dead) + "-c1.tmp", true},
      {root.path(), journal + std::to_string(parent) + ".new", false},
      {root.path(), journal + std::to_string(dead) + ".new", true},
      // This process's own files, and names that are not ours.
      {version, ".uzcopy-" + std::to_string(::getpid()) + "-" + std::to_string(ownStart) + "-1.tmp",
       false},
      {version, ".uzcopy-" + std::to_string(dead) + "-1-2-3.tmp", false},
      {version, ".uzcopy-" + std::to_string(dead) + "-1-c2.tmp", false},
      {root.path(), journal + std::to_string(dead) + "-x.new", false},
  };
  for (const Case& c : cases) test::WriteBytes(c.folder / c.name, "partial");
  // A copy in a folder no journal entry names is not looked for.
  test::WriteBytes(root.path() / "Velmora/Vehicles/Audi/V1.00/.uzcopy-1-0-0.tmp", "x");

  const MediumLeftovers report = RemoveMediumLeftovers(root.path());
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (c.leftover)
      expected.push_back((c.folder / c.name).lexically_relative(root.path()).string());
  }
  std::vector<std::string> removed = report.removed;
  std::sort(expected.begin(), expected.end());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(report.failed.empty());
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.folder / c.name), !c.leftover) << c.name;
  EXPECT_TRUE(fs::exists(root.path() / "Velmora/Vehicles/Audi/V1.00/.uzcopy-1-0-0.tmp"));
  EXPECT_EQ(ReadJournal(root.path()).entries.size(), 1u);
}

// A process that has ended but was not waited for yet (under an init that
// never waits, for ever) does not keep its copies.
TEST(LeftoverSweep, AnEndedProcessNotYetWaitedForDoesNotKeepACopy) {
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte;
    ::close(hold[1]);
    // Ends once the parent closes its end.
    [[maybe_unused]] const ssize_t n = ::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  const std::optional<uint64_t> start = ProcessStartTime(child);
  ASSERT_TRUE(start);
  EXPECT_TRUE(ProcessStillRuns(child, *start));
  ::close(hold[1]);
  // Its state turns to zombie (Z) once it has ended.
  const auto ended = [&] {
    const std::string stat = test::ReadBytes("/proc/" + std::to_string(child) + "/stat");
    const size_t at = stat.rfind(')');
    return at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'Z';
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(ended());
  EXPECT_FALSE(ProcessStillRuns(child, *start));

  test::TempDir root;
  const fs::path version = root.path() / "Velmora/Vehicles/Benz/V10.00";
  const std::string copy =
      ".uzcopy-" + std::to_string(child) + "-" + std::to_string(*start) + "-0.tmp";
  test::WriteBytes(version / copy, "partial");
  ASSERT_TRUE(AddJournalEntry(root.path(), {"benz", "V10.00", "EN", "2027-01-01T00:00:00Z"}));
  const MediumLeftovers report = RemoveMediumLeftovers(root.path());
  EXPECT_EQ(report.removed, std::vector<std::string>{"Velmora/Vehicles/Benz/V10.00/" + copy});
  EXPECT_FALSE(fs::exists(version / copy));
  ::waitpid(child, nullptr, 0);
}

TEST(LeftoverSweep, AVersionNestedTooDeepOrALinkedFolderIsReportedNotFollowed) {
  test::TempDir root;
  test::TempDir host;
  test::WriteBytes(host.path() / ".uzcopy-1-0-0.tmp", "host");
  fs::path deep = root.path() / "Velmora/Vehicles/Benz/V10.00";
  for (int i = 0; i < 70; ++i) deep /= "d";
  fs::create_directories(deep);
  fs::create_directories(root.path() / "Velmora/Vehicles/Audi");
  fs::create_directory_symlink(host.path(), root.path() / "Velmora/Vehicles/Audi/V1.00");
  ASSERT_TRUE(AddJournalEntry(root.path(), {"benz", "V10.00", "EN", "2026-12-15T10:00:00Z"}));
  ASSERT_TRUE(AddJournalEntry(root.path(), {"audi", "V1.00", "EN", "2026-12-15T10:00:00Z"}));

  const MediumLeftovers report = RemoveMediumLeftovers(root.path());
  EXPECT_TRUE(report.removed.empty());
  ASSERT_EQ(report.failed.size(), 2u);
  const std::string all = report.failed[0] + "\n" + report.failed[1];
  EXPECT_NE(all.find("Audi/V1.00 is a symbolic link"), std::string::npos) << all;
  EXPECT_NE(all.find("nested more than 60 levels deep"), std::string::npos) << all;
  EXPECT_TRUE(fs::exists(host.path() / ".uzcopy-1-0-0.tmp"));
}

}  // namespace
}  // namespace zantor
