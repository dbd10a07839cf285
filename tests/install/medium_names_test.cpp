// Entries that land on one name of a real exFAT or FAT32 card, installed by
// the real updatezantor-cli from a local folder: the exit code and the files
// on the card afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "install/entry_plan.h"
#include "install/file_io.h"
#include "package_fixture.h"
#include "platform/codepage.h"
#include "support/exfat_medium.h"
#include "support/medium.h"
#include "support/mount.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteBytes;
using test::ZipEntry;
using Files = std::vector<std::pair<std::string, std::string>>;

// A FAT32 image mounted with fusefat (in this process's private mount
// namespace); ok() is false when the tools are missing.
class Fat32Card {
 public:
  explicit Fat32Card(uint64_t sizeBytes = 64ull << 20) {
    image_ = dir_.path() / "card.img";
    mountPoint_ = dir_.path() / "mnt";
    fs::create_directories(mountPoint_);
    {
      WriteBytes(image_, "");
      fs::resize_file(image_, sizeBytes);
    }
    if (test::RunProgram({"mkfs.vfat", "-F", "32", "-s", "1", image_.string()}) != 0) {
      reason_ = "mkfs.vfat failed (dosfstools)";
      return;
    }
    if (test::RunProgram({"fusefat", "-o", "rw+", image_.string(), mountPoint_.string()}) != 0 ||
        !test::IsMountPoint(mountPoint_)) {
      reason_ = "fusefat failed (scripts/bootstrap installs it)";
      return;
    }
    mounted_ = true;
  }
  ~Fat32Card() {
    if (mounted_) test::RunProgram({"umount", "-l", mountPoint_.string()});
  }
  Fat32Card(const Fat32Card&) = delete;
  Fat32Card& operator=(const Fat32Card&) = delete;

  bool ok() const { return mounted_; }
  const std::string& skipReason() const { return reason_; }
  const fs::path& mountPoint() const { return mountPoint_; }

 private:
  TempDir dir_;
  fs::path image_;
  fs::path mountPoint_;
  bool mounted_ = false;
  std::string reason_;
};

ZipEntry WithUnicodeName(const std::string& stored, const std::string& utf8) {
  ZipEntry entry(stored, "bytes of " + utf8);
  entry.extra = test::UnicodePathField(stored, utf8);
  return entry;
}

struct Case {
  const char* what;
  std::vector<ZipEntry> entries;  // below Vehicles/N/V1.00/, beside diag.bin
  int exitCode;
  std::vector<std::string> said;  // in the output
  std::vector<std::string>
      onCard;  // the version folder's names afterwards (sorted); none: no folder
};

void RunTable(const fs::path& root, const char* medium, bool makesNonAsciiNames) {
  fs::create_directories(root / "Velmora");
  ASSERT_TRUE(NamesCaseBlind(root / "Velmora")) << medium << " should find names in any case";
  const std::string cp81 =
      "\x81"
      "a.bin";
  const std::string cp8d =
      "\x8D"
      "a.bin";
  ASSERT_EQ(ToUtf8(cp81, install_detail::SystemAnsiCodePage()),
            ToUtf8(cp8d, install_detail::SystemAnsiCodePage()));
  const std::vector<Case> cases = {
      {"names differing in case",
       {{"A.TXT", "upper"}, {"a.txt", "lower"}},
       1,
       {"\"Vehicles/N/V1.00/A.TXT\" and \"Vehicles/N/V1.00/a.txt\" would land on one name"},
       {}},
      {"names that decode alike",
       {{cp81, "first"}, {cp8d, "second"}},
       1,
       {"\"Vehicles/N/V1.00/\\x81a.bin\" and \"Vehicles/N/V1.00/\\x8Da.bin\""},
       {}},
      {"the same names with Unicode path fields",
       {WithUnicodeName(cp81, "\xC3\xA4.bin"), WithUnicodeName(cp8d, "\xC3\xB6.bin")},
       0,
       {},
       {"cfg_EN.ini", "diag.bin", "\xC3\xA4.bin", "\xC3\xB6.bin"}},
      {"a trailing dot and a trailing space",
       {{"x.txt", "plain"}, {"x.txt.", "dot"}, {"x.txt ", "space"}},
       1,
       {"\"Vehicles/N/V1.00/x.txt\" and \"Vehicles/N/V1.00/x.txt.\""},
       {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string label = std::string(medium) + ", " + c.what;
    // fusefat refuses to create any name outside ASCII ("Operation not
    // permitted"), whatever the program does; exFAT's table covers the row.
    if (!c.onCard.empty() && !makesNonAsciiNames) {
      std::cerr << "[  NOTE    ] " << label << ": not run, fusefat makes no non-ASCII names\n";
      continue;
    }
    fs::remove_all(root / "Velmora");
    test::Medium card(root);
    card.WriteConfig("ZT0000000077", "en", "V02.10");
    std::vector<ZipEntry> entries = {{"Vehicles/N/V1.00/diag.bin", "diag"}};
    for (ZipEntry entry : c.entries) {
      const std::string stored = "Vehicles/N/V1.00/" + entry.name;
      if (!entry.extra.empty()) {
        const std::string utf8 = entry.extra.substr(9);
        entry.extra = test::UnicodePathField(stored, "Vehicles/N/V1.00/" + utf8);
      }
      entry.name = stored;
      entries.push_back(entry);
    }
    test::HeaderFields header;
    header.configBlock = "[VER_INFO]\r\ntitle=N\r\n";
    const fs::path packages = dir.path() / "packages";
    fs::remove_all(packages);
    WriteBytes(packages / "N_V1.00_EN.zip", test::HeaderBytes(header) + test::PythonZip(entries));
    const auto before = test::TreeFiles(root);

    std::string output;
    const int exitCode = test::RunProgram(
        {"env", "LC_ALL=C", "UPDATEZANTOR_MEDIA=" + root.string() + "/", "TMPDIR=" + dir.str(),
         "sh", "-c", "\"$0\" \"$@\" 2>&1", std::string(ZANTOR_BIN_DIR) + "/updatezantor-cli",
         "local", "install", packages.string()},
        &output);
    EXPECT_EQ(exitCode, c.exitCode) << label << "\n" << output;
    for (const std::string& part : c.said) {
      EXPECT_NE(output.find(part), std::string::npos) << label << "\n" << output;
    }
    const fs::path version = root / "Velmora/Vehicles/N/V1.00";
    if (c.onCard.empty()) {
      EXPECT_EQ(test::TreeFiles(root), before) << label;
      EXPECT_FALSE(fs::exists(version)) << label;
      continue;
    }
    EXPECT_EQ(test::Names(version), c.onCard) << label;
    EXPECT_EQ(test::ReadBytes(version / "\xC3\xA4.bin"), "bytes of \xC3\xA4.bin") << label;
    EXPECT_EQ(test::ReadBytes(version / "\xC3\xB6.bin"), "bytes of \xC3\xB6.bin") << label;
  }
}

TEST(MediumNamesTest, EntriesOnOneNameAreRefusedOnExfat) {
  std::string why;
  if (!test::EnterPrivateMountNamespace(&why)) GTEST_SKIP() << why;
  test::ExfatMedium card;
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  RunTable(card.mountPoint(), "exFAT", true);
}

TEST(MediumNamesTest, EntriesOnOneNameAreRefusedOnFat32) {
  std::string why;
  if (!test::EnterPrivateMountNamespace(&why)) GTEST_SKIP() << why;
  Fat32Card card;
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  RunTable(card.mountPoint(), "FAT32", false);
}

}  // namespace
}  // namespace zantor
