#include "install/read_back.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <atomic>

#include "install/installer.h"
#include "package_fixture.h"
#include "platform/ini_profile.h"
#include "support/exfat_medium.h"
#include "support/flip_medium.h"
#include "support/medium.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using install_detail::ExpectedFile;
using install_detail::ReadBack;
using test::ReadBytes;
using test::ScopedTmpdir;
using test::TempDir;
using test::WriteBytes;

const char kTitleConfig[] = "[VER_INFO]\r\ntitle=Benz\r\n";

// crc32_z takes the length as size_t, so the size is not narrowed; 0 is the start value for a new
// CRC.
uint32_t Crc(const std::string& bytes) {
  return static_cast<uint32_t>(
      crc32_z(0L, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

TEST(ReadBack, NamesTheFirstBadFileOfALongList) {
  TempDir dir;
  // Enough bytes for two readers; the bad ones lie where either may meet them.
  std::vector<ExpectedFile> files;
  // 48 files of 256 KiB make 12 MiB. Each has its own seed, so contents mixed up between files
  // would show.
  for (int i = 0; i < 48; ++i) {
    const std::string content = test::RandomBytes(256 << 10, static_cast<uint32_t>(i));
    const fs::path path = dir.path() / ("f" + std::to_string(i));
    WriteBytes(path, content);
    files.push_back({path, content.size(), Crc(content)});
  }
  // The untouched list must pass first, or the cases below would prove nothing.
  ASSERT_FALSE(ReadBack(files).firstBad);

  struct Case {
    const char* what;
    size_t index;
    std::function<void(ExpectedFile&)> spoil;
  };
  // The last case has no CRC to compare with, and that counts as bad, not as a pass. The size case
  // leaves the CRC right, so the length alone must give it away.
  const std::vector<Case> cases = {
      {"a byte differs", 30, [](ExpectedFile& f) { f.crc = *f.crc ^ 1; }},
      {"the size differs", 12, [](ExpectedFile& f) { f.size += 1; }},
      {"the file is gone", 40, [](ExpectedFile& f) { f.path += ".missing"; }},
      {"what it should hold is unknown", 9, [](ExpectedFile& f) { f.crc.reset(); }},
  };
  std::vector<ExpectedFile> spoiled = files;
  size_t lowest = files.size();
  for (const Case& c : cases) {
    // `one` holds a single fault, while `spoiled` gathers all four, at 30, 12, 40 and 9, so the
    // lowest ends as 9.
    std::vector<ExpectedFile> one = files;
    c.spoil(one[c.index]);
    EXPECT_EQ(ReadBack(one).firstBad, c.index) << c.what;
    c.spoil(spoiled[c.index]);
    lowest = std::min(lowest, c.index);
  }
  // Several bad files: the first one in the list is named.
  for (int run = 0; run < 5; ++run) EXPECT_EQ(ReadBack(spoiled).firstBad, lowest);
}

TEST(ReadBack, ACancelStopsTheReading) {
  TempDir dir;
  const std::string content = test::RandomBytes(4 << 20, 3);
  std::vector<ExpectedFile> files;
  for (int i = 0; i < 4; ++i) {
    const fs::path path = dir.path() / ("f" + std::to_string(i));
    WriteBytes(path, content);
    files.push_back({path, content.size(), Crc(content)});
  }
  // Atomic, since the callback may be called from more than one reader thread. It asks for the
  // cancel from the fourth call on, so ReadBack has to poll at least that often within 16 MiB.
  std::atomic<int> polls{0};
  const auto result = ReadBack(files, [&] { return ++polls > 3; });
  EXPECT_TRUE(result.cancelled);
  // A check that was broken off must not blame a file.
  EXPECT_FALSE(result.firstBad);
}

class InstallReadBackTest : public ::testing::Test {
 protected:
  // tmpdir_ receives the path before the folder exists; the body creates it before a test can
  // install anything.
  InstallReadBackTest() : medium_(dir_.path() / "card"), tmpdir_(tmp_) {
    fs::create_directories(tmp_);
    medium_.WriteConfig("OLDSERIAL", "en", "V01.00");
  }

  fs::path Pack(const std::vector<std::pair<std::string, std::string>>& files,
                const std::string& name) {
    return test::PackFiles(files, dir_.path() / "packages" / name, "en", "Benz", kTitleConfig);
  }

  // The order matters: tmp_ and medium_ are built from dir_, and tmpdir_ from tmp_.
  TempDir dir_;
  fs::path tmp_ = dir_.path() / "tmp";
  test::Medium medium_;
  ScopedTmpdir tmpdir_;
};

// The medium changes a file after the installer wrote it (as a failing card
// would): the package fails and names that file, unless verification is off.
TEST_F(InstallReadBackTest, AFileThatReadsBackWrongFailsThePackageAndIsNamed) {
  const std::string big = test::RandomBytes(300 << 10, 5);
  const std::vector<std::pair<std::string, std::string>> vehicle = {
      {"Vehicles/BENZ/V10.00/diag.bin", test::TextBytes(5000, 1)},
      {"Vehicles/BENZ/V10.00/big.bin", big},
      {"Vehicles/BENZ/ICON.BMP", "icon"}};
  const std::vector<std::pair<std::string, std::string>> device = {
      {"cfg.ini", "[SN]\r\nSN=\r\n[VERSION]\r\nSW=V03.00\r\n"},
      {"bin/app.bin", test::RandomBytes(1000, 2)}};
  struct Case {
    const char* what;
    // A reference, so `vehicle` and `device` must outlive the list of cases.
    const std::vector<std::pair<std::string, std::string>>& files;
    std::string packageName;
    std::string spoilt;  // relative to Velmora; empty: none
    bool cut;            // cut the file short instead of changing a byte
  };
  const std::vector<Case> cases = {
      {"nothing spoilt", vehicle, "BENZ_V10.00_EN.zip", "", false},
      {"a byte of an archive file", vehicle, "BENZ_V10.00_EN.zip", "Vehicles/BENZ/V10.00/big.bin",
       false},
      {"an archive file cut short", vehicle, "BENZ_V10.00_EN.zip", "Vehicles/BENZ/V10.00/big.bin",
       true},
      {"the language file the installer made", vehicle, "BENZ_V10.00_EN.zip",
       "Vehicles/BENZ/V10.00/cfg_EN.ini", false},
      {"nothing spoilt, serial written", device, "ZuvuvoDora/ZuvuvoDora_V03.zip", "", false},
      {"the configuration that took the serial", device, "ZuvuvoDora/ZuvuvoDora_V03.zip", "cfg.ini",
       false},
  };
  for (const Case& c : cases) {
    for (const bool verify : {true, false}) {
      const std::string label = std::string(c.what) + (verify ? "" : ", not verified");
      // The medium is shared by the twelve installs. Without this reset the target would already
      // exist from an earlier run, and the callback would spoil that old file before the new one
      // is copied.
      fs::remove_all(medium_.VehiclesFolder());
      medium_.WriteConfig("OLDSERIAL", "en", "V01.00");
      const fs::path package = Pack(c.files, c.packageName);
      const fs::path target = medium_.VelmoraFolder() / c.spoilt;
      bool spoilt = false;
      InstallVariant variant = LocalInstallVariant([&](int64_t) {
        // Called after each file is copied, before the flush.
        if (c.spoilt.empty() || spoilt || !fs::exists(target)) return;
        // cfg.ini is on the medium from the start. Spoiling it before the installer has put in
        // SERIAL9 would be undone by the later write.
        if (c.spoilt == "cfg.ini" && GetProfileString(target, "SN", "SN", "") != "SERIAL9")
          return;  // still the medium's old one
        std::string bytes = ReadBytes(target);
        if (c.cut) {
          bytes.resize(bytes.size() / 2);
        } else {
          // For cfg_EN.ini, 24 bytes long, this is index 12, where the t of "title" becomes T. The
          // size stays the same, so only the content can give it away.
          bytes[bytes.size() / 2] ^= 0x20;
        }
        // The language file is made read-only, so writing to it needs this permission first.
        fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
        WriteBytes(target, bytes);
        spoilt = true;
      });
      variant.verify = verify;
      InstallFailure failure;
      const bool ok =
          InstallPackage(package, medium_.rootString() + "Velmora", "SERIAL9", variant, &failure);
      // Makes sure the damage really happened; otherwise an unverified run would pass without
      // having tested anything.
      EXPECT_EQ(spoilt, !c.spoilt.empty()) << label;
      if (c.spoilt.empty() || !verify) {
        EXPECT_TRUE(ok) << label;
        EXPECT_EQ(failure.error, InstallError::kNone) << label;
        EXPECT_EQ(failure.badFile, "") << label;
      } else {
        EXPECT_FALSE(ok) << label;
        EXPECT_EQ(failure.error, InstallError::kVerifyFailed) << label;
        EXPECT_EQ(failure.badFile, c.spoilt) << label;
      }
      // Holds after failed installs as well: nothing may be left in the temporary folder.
      EXPECT_TRUE(test::Names(tmp_).empty()) << label;
    }
  }
}

// Two staged files that the copy put into one file on the medium (names the
// medium folds into one) are each checked against the file of their own
// name: one of them must fail, whichever came last.
TEST(WrittenFilesTest, TwoNamesCopiedIntoOneFileAreBothCheckedAndOneFails) {
  TempDir dir;
  const fs::path staging = dir.path() / "staging";
  const fs::path velmora = dir.path() / "Velmora";
  const std::string upper = "upper";
  const std::string lower = "lower";
  WriteBytes(staging / "V/A.TXT", upper);
  WriteBytes(staging / "V/a.txt", lower);
  WriteBytes(velmora / "V/A.TXT", lower);  // the second copy overwrote the first
  const std::vector<ArchiveFile> archive = {{"V/A.TXT", upper.size(), Crc(upper)},
                                            {"V/a.txt", lower.size(), Crc(lower)}};
  install_detail::WrittenFiles written(staging, archive);
  written.Add(staging / "V/A.TXT", velmora / "V/A.TXT", false);
  written.Add(staging / "V/a.txt", velmora / "V/A.TXT", false);
  ASSERT_EQ(written.files().size(), 2u);
  const install_detail::ReadBackResult check = ReadBack(written.files());
  ASSERT_TRUE(check.firstBad);
  EXPECT_EQ(*check.firstBad, 0u);
}

// The read-back opens each file from the Velmora folder down, never through
// a symbolic link: a folder swapped for a link to a host folder holding the
// same bytes does not pass.
TEST(WrittenFilesTest, AFileReachedThroughALinkedFolderFails) {
  TempDir dir;
  const fs::path staging = dir.path() / "staging";
  const fs::path velmora = dir.path() / "Velmora";
  const std::string bytes = "diag";
  WriteBytes(staging / "Vehicles/B/V1/diag.bin", bytes);
  WriteBytes(dir.path() / "host/V1/diag.bin", bytes);
  fs::create_directories(velmora / "Vehicles");
  fs::create_directory_symlink(dir.path() / "host", velmora / "Vehicles/B");
  const std::vector<ArchiveFile> archive = {{"Vehicles/B/V1/diag.bin", bytes.size(), Crc(bytes)}};
  install_detail::WrittenFiles written(staging, archive);
  written.Add(staging / "Vehicles/B/V1/diag.bin", velmora / "Vehicles/B/V1/diag.bin", false);
  ASSERT_EQ(written.files().size(), 1u);
  EXPECT_EQ(written.files()[0].root, velmora);
  EXPECT_TRUE(ReadBack(written.files()).firstBad);
  // The same file in a real folder passes.
  fs::remove(velmora / "Vehicles/B");
  WriteBytes(velmora / "Vehicles/B/V1/diag.bin", bytes);
  EXPECT_FALSE(ReadBack(written.files()).firstBad);
}

// A medium that keeps a byte other than the one written, while every write
// succeeds and the kernel still holds the right bytes in its cache: only a
// read from the device shows it.
TEST_F(InstallReadBackTest, AMediumThatChangesWrittenBytesFailsVerification) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Vehicles/BENZ/V10.00/diag.bin", test::TextBytes(40000, 1)},
      {"Vehicles/BENZ/V10.00/big.bin", test::RandomBytes(600 << 10, 2)},
      {"Vehicles/BENZ/V10.00/text.txt", test::TextBytes(200000, 3)},
      {"Vehicles/BENZ/ICON.BMP", "icon"}};
  const fs::path package = Pack(files, "BENZ_V10.00_EN.zip");
  struct Case {
    const char* what;
    test::FlipOptions flip;
    bool exfat;  // a real exFAT medium instead (it changes nothing)
    bool expectFlip;
  };
  const std::vector<Case> cases = {
      {"a byte inside a large file", {"*/big.bin", 300000, {}}, false, true},
      {"the language file the installer made", {"*/cfg_EN.ini", 3, {}}, false, true},
      {"a byte somewhere after 500 kB", {"", 0, 500000}, false, true},
      {"a medium that keeps what it gets", {"*/nothing", 0, {}}, false, false},
      {"a real exFAT medium", {}, true, false},
  };
  for (const Case& c : cases) {
    for (const bool verify : {true, false}) {
      const std::string label = std::string(c.what) + (verify ? "" : ", not verified");
      // Declared inside the loop so that each run gets a new medium. `medium` comes later and is
      // therefore destroyed before the mount it uses.
      std::unique_ptr<test::FlipMedium> flip;
      std::unique_ptr<test::ExfatMedium> exfat;
      fs::path root;
      if (c.exfat) {
        exfat = std::make_unique<test::ExfatMedium>();
        // GTEST_SKIP returns from the whole test, not just from this round. With the exFAT case
        // last, the flip cases have already run by then.
        if (!exfat->ok()) GTEST_SKIP() << exfat->skipReason();
        root = exfat->mountPoint();
      } else {
        flip = std::make_unique<test::FlipMedium>(c.flip);
        if (!flip->ok()) GTEST_SKIP() << flip->skipReason();
        root = flip->mountPoint();
      }
      test::Medium medium(root);
      medium.WriteConfig("FLIP00000001");
      InstallVariant variant = LocalInstallVariant(nullptr);
      variant.verify = verify;
      InstallFailure failure;
      const bool ok =
          InstallPackage(package, root.string() + "/Velmora", "FLIP00000001", variant, &failure);
      const std::vector<std::string> flipped = flip ? flip->Flipped() : std::vector<std::string>{};
      // Must be an ASSERT, because flipped[0] is read below.
      ASSERT_EQ(flipped.size(), c.expectFlip ? 1u : 0u) << label;
      if (!c.expectFlip || !verify) {
        // Unverified, the changed byte goes unnoticed: verification is what catches it.
        EXPECT_TRUE(ok) << label << ": " << failure.badFile;
        EXPECT_EQ(failure.error, InstallError::kNone) << label;
        continue;
      }
      EXPECT_FALSE(ok) << label;
      EXPECT_EQ(failure.error, InstallError::kVerifyFailed) << label;
      // badFile is relative to the Velmora folder, while the flip medium reports paths from its
      // root.
      EXPECT_EQ("Velmora/" + failure.badFile, flipped[0]) << label;
      // The file the card kept really differs from the package's.
      const auto original = std::find_if(files.begin(), files.end(), [&](const auto& file) {
        return file.first == failure.badFile;
      });
      // The language file is made by the installer and is not in `files`, so there is no original
      // to compare it with.
      if (original != files.end()) {
        // Reads the backing folder and not the mount, where the cache could still answer with the
        // right bytes.
        EXPECT_NE(ReadBytes(flip->backing() / flipped[0]), original->second) << label;
      }
      // Only runs that failed verification get this far. Other entries in the temporary folder are
      // accepted here; just the staging folders must be gone.
      for (const std::string& name : test::Names(tmp_)) {
        EXPECT_FALSE(name.starts_with("updatezantor-staging-")) << label << ": " << name;
      }
    }
  }
}

}  // namespace
}  // namespace zantor
