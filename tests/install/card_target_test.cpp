#include "install/card_target.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/medium_journal.h"
#include "support/ended_process.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;

TEST(CardTarget, OpensTheVelmoraFolderAsTheCardSpellsItAndRefusesWhatIsNoCard) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& root, const fs::path& elsewhere)> make;
    InstallError error;
    std::string folder;  // the Velmora folder's name when opened
  };
  const std::vector<Case> cases = {
      {"a card",
       [](const fs::path& root, const fs::path&) { fs::create_directories(root / "Velmora"); },
       InstallError::kNone, "Velmora"},
      {"another letter case",
       [](const fs::path& root, const fs::path&) { fs::create_directories(root / "VELMORA"); },
       InstallError::kNone, "VELMORA"},
      {"a pulled card's mount point",
       [](const fs::path& root, const fs::path&) { fs::create_directories(root); },
       InstallError::kNoDeviceFolder, ""},
      {"no root at all", [](const fs::path&, const fs::path&) {}, InstallError::kNoDeviceFolder,
       ""},
      {"a file named Velmora",
       [](const fs::path& root, const fs::path&) { test::WriteBytes(root / "Velmora", "x"); },
       InstallError::kNoDeviceFolder, ""},
      {"a link to a folder elsewhere",
       [](const fs::path& root, const fs::path& elsewhere) {
         fs::create_directories(root);
         fs::create_directory_symlink(elsewhere, root / "Velmora");
       },
       InstallError::kUnsafeMedium, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path root = dir.path() / "card";
    c.make(root, dir.path());
    const CardTarget card = OpenCardTarget(root.string() + "/", "ZT0123456789");
    EXPECT_EQ(card.error, c.error);
    EXPECT_EQ(card.serial, "ZT0123456789");
    EXPECT_EQ(card.root, root);
    EXPECT_EQ(card.SameMedium(), c.error == InstallError::kNone);
    EXPECT_EQ(card.StillThere(), c.error == InstallError::kNone);
    EXPECT_EQ(card.JournalFile(), root / kJournalFileName);
    if (c.error == InstallError::kNone) {
      EXPECT_EQ(card.deviceFolder, root / c.folder);
    }
    if (c.error == InstallError::kUnsafeMedium) {
      EXPECT_NE(card.mediumError.find("symbolic link"), std::string::npos) << card.mediumError;
    }
  }
}

TEST(CardTarget, TellsASwappedOrPulledCardFromTheOneOpened) {
  test::TempDir dir;
  const fs::path root = dir.path() / "card";
  fs::create_directories(root / "Velmora");
  const CardTarget card = OpenCardTarget(root, "S1");
  ASSERT_EQ(card.error, InstallError::kNone);

  // Another card at the same mount point: there, but not the one opened.
  fs::rename(root, dir.path() / "first");
  fs::create_directories(root / "Velmora");
  EXPECT_TRUE(card.StillThere());
  EXPECT_FALSE(card.SameMedium());

  // Pulled: the mount point stays, empty.
  fs::remove_all(root);
  fs::create_directories(root);
  EXPECT_FALSE(card.StillThere());
  EXPECT_FALSE(card.SameMedium());

  // The first card back in its place is the one opened again.
  fs::remove_all(root);
  fs::rename(dir.path() / "first", root);
  EXPECT_TRUE(card.SameMedium());
}

TEST(CardTarget, OpeningSweepsWhatEndedRunsLeftOnTheCard) {
  test::TempDir dir;
  const fs::path root = dir.path() / "card";
  const fs::path version = root / "Velmora/Vehicles/Benz/V10.00";
  fs::create_directories(version);
  ASSERT_TRUE(AddJournalEntry(root, {"benz", "V10.00", "EN", "2026-12-15T10:00:00Z"}));
  const std::string left = ".uzcopy-" + std::to_string(test::EndedProcessId()) + "-0.tmp";
  test::WriteBytes(version / left, "partial");

  const CardTarget card = OpenCardTarget(root, "S1");
  EXPECT_EQ(card.leftovers.removed,
            std::vector<std::string>{"Velmora/Vehicles/Benz/V10.00/" + left});
  EXPECT_FALSE(fs::exists(version / left));
  // The cut version is still named: only the leftover went.
  EXPECT_TRUE(ReadJournal(root).NamesVersion("benz", "V10.00"));
}

}  // namespace
}  // namespace zantor
