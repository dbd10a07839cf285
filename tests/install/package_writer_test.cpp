#include "package_writer.h"

#include <gtest/gtest.h>

#include "install/installer.h"
#include "install/package_header.h"
#include "package_fixture.h"
#include "support/exfat_medium.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::ReadBytes;
using test::RunProgram;
using test::TempDir;
using test::WriteBytes;
using test::WriteFile;

class PackageWriterTest : public ::testing::Test {
 protected:
  // The tree holds 4 folders and 3 files, numbers that the verify test counts on. Vehicles/EMPTY
  // has no file in it, so it survives packing only if folders get entries of their own.
  PackageWriterTest() {
    WriteFile(source_ / "Vehicles/BENZ/V10.00/diag.bin", test::RandomBytes(50000, 1));
    WriteFile(source_ / "Vehicles/BENZ/V10.00/notes.txt", test::TextBytes(80000, 2));
    WriteFile(source_ / "Vehicles/BENZ/\xe5\xa5\x94\xe9\xa9\xb0.txt", "non-ASCII name");
    fs::create_directories(source_ / "Vehicles/EMPTY");
    WriteBytes(config_, "[VER_INFO]\r\ntitle=Benz\r\n");
    options_.languageCode = "en";
    options_.infoText = "Benz V10";
    options_.configFile = config_;
    options_.folder = source_;
    options_.output = dir_.path() / "BENZ_V10.00_EN.zip";
  }

  // dir_ must stay first: members are initialised in the order they are declared, and source_ and
  // config_ are built from its path.
  TempDir dir_;
  fs::path source_ = dir_.path() / "src";
  fs::path config_ = dir_.path() / "cfg.ini";
  PackOptions options_;
};

TEST_F(PackageWriterTest, HeaderCarriesEveryOption) {
  WriteBytes(dir_.path() / "data.bin", "opaque block");
  options_.dataFile = dir_.path() / "data.bin";
  options_.checkValue = 777;
  options_.ansiText = "ANSI";
  // Six UTF-16 units, within the limit of ten, although the UTF-8 text is ten bytes long.
  options_.infoText = "\xe5\xa5\x94\xe9\xa9\xb0 V10";
  std::string error;
  ASSERT_TRUE(WritePackage(options_, error)) << error;

  std::string info;
  ASSERT_TRUE(ReadPackageHeader(options_.output, info));
  EXPECT_EQ(info, options_.infoText);
  auto header = LoadPackageHeader(options_.output);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->languageCode, "en");
  EXPECT_EQ(header->checkValue, 777u);
  // The fifth character is the first padding NUL, which shows that the text ends there.
  EXPECT_EQ(header->ansiText.substr(0, 5), std::string("ANSI\0", 5));
  EXPECT_EQ(std::string(header->dataBlock.begin(), header->dataBlock.end()), "opaque block");
  EXPECT_EQ(header->configBlock, ReadBytes(config_));
  // These four bytes open a zip local file header, so the offset from the header has to lead
  // exactly to the first archive entry.
  EXPECT_EQ(ReadBytes(options_.output).substr(header->archiveOffset, 4), "PK\x03\x04");
  EXPECT_FALSE(fs::exists(options_.output.string() + ".part"));
}

TEST_F(PackageWriterTest, DefaultsMakeTheSmallestValidHeader) {
  // Without a configuration or data file only the fixed parts remain: 52 bytes, checksum, spare
  // byte and a zero length, 56 in all.
  options_.configFile.reset();
  std::string error;
  ASSERT_TRUE(WritePackage(options_, error)) << error;
  auto header = LoadPackageHeader(options_.output);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->checkValue, 46u);
  EXPECT_EQ(header->dataLength, 0u);
  EXPECT_EQ(header->configLength, 0u);
  EXPECT_EQ(header->archiveOffset, 56u);
}

TEST_F(PackageWriterTest, ArchiveIsReadByPythonAndUnpacksToTheSameTree) {
  std::string error;
  ASSERT_TRUE(WritePackage(options_, error)) << error;
  std::string listing;
  // testzip() reads each entry and checks its CRC. A failed assert ends Python with a non-zero
  // code, which fails the comparison with 0.
  ASSERT_EQ(RunProgram({"python3", "-c",
                        "import sys, zipfile\n"
                        "z = zipfile.ZipFile(sys.argv[1])\n"
                        "assert z.testzip() is None\n"
                        "for i in z.infolist():\n"
                        "    print(i.filename, i.compress_type, i.flag_bits & 0x800)\n",
                        options_.output.string()},
                       &listing),
            0);
  // The numbers are the compression method (0 stored, 8 deflated) and the flag for UTF-8 names,
  // 0x800 = 2048. Only the non-ASCII name is expected to carry the flag.
  EXPECT_NE(listing.find("Vehicles/ 0 0\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Vehicles/BENZ/V10.00/diag.bin 8 0\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Vehicles/EMPTY/ 0 0\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Vehicles/BENZ/\xe5\xa5\x94\xe9\xa9\xb0.txt 8 2048\n"), std::string::npos)
      << listing;

  fs::path target = dir_.path() / "out";
  fs::create_directory(target);
  ExtractStats stats;
  ASSERT_TRUE(ExtractArchive(options_.output, target, &stats));
  EXPECT_TRUE(stats.Intact());
  EXPECT_EQ(test::TreeFiles(target), test::TreeFiles(source_));
  // TreeFiles lists regular files only, so the comparison above would not notice a lost empty
  // folder.
  EXPECT_TRUE(fs::is_directory(target / "Vehicles/EMPTY"));
}

TEST_F(PackageWriterTest, RefusesBadOptionsAndLeavesNoFile) {
  WriteBytes(dir_.path() / "big.ini", std::string(769, 'x'));
  // The link lives in a folder of its own, so only the case that selects this folder meets it.
  TempDir withLink;
  WriteFile(withLink.path() / "a.txt", "a");
  fs::create_symlink("/etc", withLink.path() / "link");

  struct Case {
    const char* what;
    // A plain function pointer takes only lambdas without captures, so the two folders are passed
    // as arguments.
    void (*change)(PackOptions&, const fs::path&, const fs::path&);
  };
  // The sizes lie one past their limits: 11 of 10 units, 21 of 20 bytes, 769 of 768 bytes. The
  // check values -1 and 2^32 are the nearest numbers that do not fit in 32 unsigned bits.
  std::vector<Case> cases = {
      {"empty code", [](PackOptions& o, const fs::path&, const fs::path&) { o.languageCode = ""; }},
      {"three letters",
       [](PackOptions& o, const fs::path&, const fs::path&) { o.languageCode = "eng"; }},
      {"digit", [](PackOptions& o, const fs::path&, const fs::path&) { o.languageCode = "e1"; }},
      {"info 11 units",
       [](PackOptions& o, const fs::path&, const fs::path&) { o.infoText = "01234567890"; }},
      {"ansi 21 bytes",
       [](PackOptions& o, const fs::path&, const fs::path&) { o.ansiText = std::string(21, 'a'); }},
      {"config 769 bytes", [](PackOptions& o, const fs::path& dir,
                              const fs::path&) { o.configFile = dir / "big.ini"; }},
      {"missing config", [](PackOptions& o, const fs::path& dir,
                            const fs::path&) { o.configFile = dir / "none.ini"; }},
      {"missing data",
       [](PackOptions& o, const fs::path& dir, const fs::path&) { o.dataFile = dir / "none.bin"; }},
      {"check value -1",
       [](PackOptions& o, const fs::path&, const fs::path&) { o.checkValue = -1; }},
      {"check value 2^32",
       [](PackOptions& o, const fs::path&, const fs::path&) { o.checkValue = int64_t{1} << 32; }},
      {"missing folder",
       [](PackOptions& o, const fs::path& dir, const fs::path&) { o.folder = dir / "none"; }},
      {"symbolic link",
       [](PackOptions& o, const fs::path&, const fs::path& link) { o.folder = link; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one bad option from causing the next refusal.
    PackOptions options = options_;
    c.change(options, dir_.path(), withLink.path());
    std::string error;
    EXPECT_FALSE(WritePackage(options, error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_FALSE(fs::exists(options.output)) << c.what;
    EXPECT_FALSE(fs::exists(options.output.string() + ".part")) << c.what;
  }
}

TEST_F(PackageWriterTest, CheckValueBelowTheBoundMakesAPackageReadersRefuse) {
  // The writer accepts 45 although reading starts at 46: the lower bound is enforced on reading,
  // not on writing.
  options_.checkValue = 45;
  std::string error;
  ASSERT_TRUE(WritePackage(options_, error)) << error;
  std::string info;
  EXPECT_FALSE(ReadPackageHeader(options_.output, info));
}

TEST_F(PackageWriterTest, VerifyFindsEachKindOfDamage) {
  std::string error;
  ASSERT_TRUE(WritePackage(options_, error)) << error;
  const std::string good = ReadBytes(options_.output);
  PackageReport report;
  ASSERT_TRUE(VerifyPackage(options_.output, report, error)) << error;
  EXPECT_EQ(report.archiveEntries, 7u);  // 4 folders and 3 files
  // The total counts unpacked sizes; the 14 is the length of "non-ASCII name".
  EXPECT_EQ(report.archiveBytes, 50000u + 80000u + 14u);
  EXPECT_EQ(report.header.infoText, "Benz V10");

  auto header = LoadPackageHeader(options_.output);
  ASSERT_TRUE(header);
  // No data block is set, so the configuration length lies at 54 and its high byte at 55.
  size_t configAt = 54;
  struct Case {
    const char* what;
    size_t at;
    uint8_t mask;
    const char* reason;
  };
  // A changed magic or check value breaks the checksum too, yet the expected reason names the
  // field, so those checks must come first. 46 ^ 0x2e gives a check value of 0, and 0x03 in the
  // high byte turns length 24 into 792. For the entry data, 30 is the fixed size of a local file
  // header and 29 the length of the path of diag.bin; the 1000 beyond leave room for small entries
  // stored earlier.
  std::vector<Case> cases = {
      {"magic", 0, 0x02, "QK"},
      {"check value", 4, 0x2e, "below 46"},
      {"info text", 9, 0x01, "checksum"},
      {"config length", configAt + 1, 0x03, "larger than 768"},
      {"entry data", header->archiveOffset + 30 + 29 + 1000, 0x10, "damaged"},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    bytes[c.at] = static_cast<char>(bytes[c.at] ^ c.mask);
    fs::path path = dir_.path() / "damaged.zip";
    WriteBytes(path, bytes);
    EXPECT_FALSE(VerifyPackage(path, report, error)) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
  }
  // 30 bytes are less than the fixed part of the header.
  WriteBytes(dir_.path() / "short.zip", good.substr(0, 30));
  EXPECT_FALSE(VerifyPackage(dir_.path() / "short.zip", report, error));
  EXPECT_FALSE(VerifyPackage(dir_.path() / "none.zip", report, error));
}

TEST_F(PackageWriterTest, CommandLineBuildsAndVerifies) {
  std::string pack = std::string(ZANTOR_BIN_DIR) + "/updatezantor-pack";
  fs::path out = dir_.path() / "cli.zip";
  ASSERT_EQ(RunProgram({pack, "--lang", "de", "--info", "Audi", "--config", config_.string(),
                        "--check-value", "50", source_.string(), out.string()}),
            0);
  std::string printed;
  ASSERT_EQ(RunProgram({pack, "--verify", out.string()}, &printed), 0);
  EXPECT_NE(printed.find("languageCode:  de"), std::string::npos) << printed;
  EXPECT_NE(printed.find("checkValue:    50"), std::string::npos) << printed;
  EXPECT_NE(printed.find("infoText:      Audi"), std::string::npos) << printed;

  std::string bytes = ReadBytes(out);
  // Byte 10 is the low byte of the second info text unit, so "Audi" becomes "Atdi" and the
  // checksum no longer fits.
  bytes[10] ^= 1;
  WriteBytes(out, bytes);
  EXPECT_EQ(RunProgram({pack, "--verify", out.string()}), 1);
  // This call lacks --info and the next has a three-letter code; each must fail although the
  // folder and the output path are usable.
  EXPECT_NE(RunProgram({pack, "--lang", "de", source_.string(), out.string()}), 0);
  EXPECT_NE(RunProgram({pack, "--lang", "deu", "--info", "x", source_.string(), out.string()}), 0);
}

// --verify makes the installer's refusals for the kind of package it can
// tell (diag.bin or a Vehicles folder: a vehicle's), and shows names from the
// package with their control characters escaped.
TEST_F(PackageWriterTest, VerifyRefusesWhatTheInstallerRefuses) {
  using test::ZipEntry;
  const std::string diag = "Vehicles/B/V1/diag.bin";
  ZipEntry bomb("Vehicles/B/V1/bomb.bin", "");
  bomb.zeros = 8 << 20;
  std::string overlapping = test::PythonZip({{diag, "d"}, {"Vehicles/B/V1/x.bin", "x"}});
  ASSERT_TRUE(test::ShareData(overlapping, "Vehicles/B/V1/x.bin", diag));
  const struct {
    const char* what;
    std::string zip;
    std::string said;  // empty: valid
  } cases[] = {
      {"a vehicle package writing the device program",
       test::PythonZip({{diag, "d"}, {"ZuvuvoDora/main.bin", "m"}}),
       "archive entry \"ZuvuvoDora/main.bin\" lies outside Vehicles/"},
      {"a vehicle folder without diag.bin",
       test::PythonZip({{"Vehicles/B/x", "d"}, {"cfg.ini", "c"}}),
       "archive entry \"cfg.ini\" lies outside Vehicles/"},
      {"the device program writes anywhere",
       test::PythonZip({{"cfg.ini", "c"}, {"ZuvuvoDora/main.bin", "m"}}), ""},
      {"two names in different case",
       test::PythonZip(
           {{diag, "d"}, {"Vehicles/B/V1/\x1b[31mA", "1"}, {"Vehicles/B/V1/\x1b[31ma", "2"}}),
       "archive entries \"Vehicles/B/V1/\\e[31mA\" and \"Vehicles/B/V1/\\e[31ma\" would land on "
       "one "
       "name on the card"},
      {"overlapping entries", overlapping, "share bytes of the archive"},
      {"a bomb", test::PythonZip({{diag, "d"}, bomb}),
       "archive entry \"Vehicles/B/V1/bomb.bin\" declares 8388608 bytes from"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir_.path() / "p.zip";
    WriteBytes(path, test::HeaderBytes() + c.zip);
    PackageReport report;
    std::string error;
    EXPECT_EQ(VerifyPackage(path, report, error), c.said.empty()) << c.what << ": " << error;
    EXPECT_NE(error.find(c.said), std::string::npos) << c.what << ": " << error;
  }

  // The command line shows the header's text and the file name escaped.
  const std::string pack = std::string(ZANTOR_BIN_DIR) + "/updatezantor-pack";
  test::HeaderFields header;
  header.infoText = u"\x1b[2Jx\x07";
  const fs::path shown = dir_.path() / "bell\x07.zip";
  WriteBytes(shown, test::HeaderBytes(header) + test::PythonZip({{diag, "d"}}));
  std::string printed;
  ASSERT_EQ(RunProgram({pack, "--verify", shown.string()}, &printed), 0);
  EXPECT_NE(printed.find("infoText:      \\e[2Jx\\x07\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("bell\\x07.zip"), std::string::npos) << printed;
  EXPECT_EQ(printed.find('\x1b'), std::string::npos);
  EXPECT_EQ(printed.find('\x07'), std::string::npos);
  WriteBytes(shown,
             test::HeaderBytes(header) + test::PythonZip({{diag, "d"}, {"\x1b]0;title\x07", "m"}}));
  ASSERT_EQ(RunProgram({"sh", "-c", "\"$0\" --verify \"$1\" 2>&1", pack, shown.string()}, &printed),
            1);
  EXPECT_NE(printed.find("archive entry \"\\e]0;title\\x07\" lies outside Vehicles/"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace zantor
