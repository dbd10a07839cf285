#include "core/leftover_sweep.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/process_identity.h"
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
  const std::string reused = ".uzcopy-1-" + std::to_string(initStart + 1) + "-0.tmp";
  const std::string running = ".uzcopy-1-" + std::to_string(initStart) + "-0.tmp";
  const std::string parentOld = ".uzcopy-" + std::to_string(parent) + "-0.tmp";
  const std::string own =
      ".uzcopy-" + std::to_string(::getpid()) + "-" + std::to_string(ownStart) + "-1.tmp";
  for (const std::string& name : {reused, running, parentOld, own}) {
    test::WriteBytes(version / name, "partial");
  }
  // A copy in a folder no journal entry names is not looked for.
  test::WriteBytes(root.path() / "Velmora/Vehicles/Audi/V1.00/.uzcopy-1-0-0.tmp", "x");

  const MediumLeftovers report = RemoveMediumLeftovers(root.path());
  EXPECT_EQ(report.removed, std::vector<std::string>{"Velmora/Vehicles/Benz/V10.00/" + reused});
  EXPECT_TRUE(report.failed.empty());
  EXPECT_FALSE(fs::exists(version / reused));
  for (const std::string& name : {running, parentOld, own}) {
    EXPECT_TRUE(fs::exists(version / name)) << name;
  }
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
