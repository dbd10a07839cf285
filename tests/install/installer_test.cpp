#include "install/installer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/global_data.h"
#include "core/leftover_sweep.h"
#include "core/medium_journal.h"
#include "core/message_target.h"
#include "core/messages.h"
#include "install/package_header.h"
#include "package_fixture.h"
#include "package_writer.h"
#include "platform/ini_profile.h"
#include "platform/volume.h"
#include "support/exfat_medium.h"
#include "support/medium.h"
#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::HeaderBytes;
using test::HeaderFields;
using test::ModeOf;
using test::PythonZip;
using test::ReadBytes;
using test::ScopedTmpdir;
using test::TempDir;
using test::WriteBytes;
using test::WriteFile;
using test::ZipEntry;

// The block the installer writes as the language file. It is an array so that sizeof gives its
// length; one is taken off for the closing zero, which leaves 24 bytes.
const char kTitleConfig[] = "[VER_INFO]\r\ntitle=Benz\r\n";

// The medium starts with the serial OLDSERIAL while Install passes ZT0123456789, so the serial in
// cfg.ini tells whether the configuration was replaced. The order of the members matters: dir_
// comes first because the others are built from its path, and tmpdir_ comes last so that it ends
// its redirection before the folder is deleted.
class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest() : medium_(dir_.path() / "card"), tmpdir_(tmp_) {
    fs::create_directories(tmp_);
    medium_.WriteConfig("OLDSERIAL", "en", "V01.00");
  }

  // A package made by our packer from `files` (relative path -> content).
  fs::path Pack(const std::vector<std::pair<std::string, std::string>>& files,
                const std::string& name = "BENZ_V10.00_EN.zip", const std::string& lang = "en") {
    return test::PackFiles(files, packages_ / name, lang, "Benz", kTitleConfig);
  }

  // A package whose archive was written by Python's zipfile.
  fs::path PackPython(const std::vector<ZipEntry>& entries, const std::string& name) {
    // Just the configuration block is set here. The language stays at the fixture's default, which
    // the tests see as cfg_EN.ini.
    HeaderFields f;
    f.configBlock = kTitleConfig;
    fs::path path = packages_ / name;
    WriteBytes(path, HeaderBytes(f) + PythonZip(entries));
    return path;
  }

  std::string DeviceFolder() const { return medium_.rootString() + "Velmora"; }
  fs::path Velmora() const { return medium_.VelmoraFolder(); }

  bool Install(const fs::path& package, const InstallVariant& variant) {
    return InstallPackage(package, DeviceFolder(), "ZT0123456789", variant);
  }

  TempDir dir_;
  fs::path tmp_ = dir_.path() / "tmp";
  fs::path packages_ = dir_.path() / "packages";
  test::Medium medium_;
  ScopedTmpdir tmpdir_;
};

TEST_F(InstallerTest, InstallsVehiclePackageWithLanguageConfigBesideDiag) {
  std::string diag = test::RandomBytes(100000, 7);
  fs::path package = Pack({{"Vehicles/BENZ/V10.00/diag.bin", diag},
                           {"Vehicles/BENZ/V10.00/cfg_DE.ini", "[VER_INFO]\ntitle=Mercedes\n"},
                           {"Vehicles/BENZ/ICON.BMP", "icon"}});
  std::vector<int64_t> copied;
  ASSERT_TRUE(Install(package, LocalInstallVariant([&](int64_t n) { copied.push_back(n); })));

  fs::path version = Velmora() / "Vehicles/BENZ/V10.00";
  EXPECT_EQ(ReadBytes(version / "diag.bin"), diag);
  // This file is not among the packed ones. The installer makes it from the configuration block in
  // the package header and names it after the header's language, "en", in upper case.
  EXPECT_EQ(ReadBytes(version / "cfg_EN.ini"), kTitleConfig);
  EXPECT_EQ(ModeOf(version / "cfg_EN.ini") & 0222, 0u);  // read-only
  EXPECT_EQ(ReadBytes(version / "cfg_DE.ini"), "[VER_INFO]\ntitle=Mercedes\n");
  EXPECT_EQ(ReadBytes(Velmora() / "Vehicles/BENZ/ICON.BMP"), "icon");
  // The three packed files and the generated cfg_EN.ini each report once.
  EXPECT_EQ(copied.size(), 4u);
  // The configuration is untouched by a vehicle package, and staging is gone.
  EXPECT_EQ(GetProfileString(Velmora() / "cfg.ini", "SN", "SN", ""), "OLDSERIAL");
  EXPECT_TRUE(test::Names(tmp_).empty());
}

TEST_F(InstallerTest, ArchiveOfAnotherWriterInstallsTheSame) {
  // The entry uses backslashes and an upper-case DIAG.BIN. The language file still has to land
  // beside it, so the search for diag.bin ignores case.
  fs::path package = PackPython({{"Vehicles\\OPEL\\V02.00\\DIAG.BIN", "opel"},
                                 {"Vehicles/OPEL/V02.00/data.txt", test::TextBytes(4000, 3)}},
                                "OPEL_V02.00_EN.zip");
  ASSERT_TRUE(Install(package, LocalInstallVariant(nullptr)));
  EXPECT_EQ(ReadBytes(Velmora() / "Vehicles/OPEL/V02.00/DIAG.BIN"), "opel");
  EXPECT_EQ(ReadBytes(Velmora() / "Vehicles/OPEL/V02.00/cfg_EN.ini"), kTitleConfig);
}

TEST_F(InstallerTest, InfoZipArchiveBehindOurHeaderInstalls) {
  TempDir source;
  WriteFile(source.path() / "Vehicles/FIAT/V03.00/diag.bin", "fiat");
  HeaderFields f;
  // The header language alone decides the name of the language file: "it" becomes cfg_IT.ini.
  f.languageCode = "it";
  f.configBlock = "[VER_INFO]\ntitle=Fiat\n";
  fs::path package = packages_ / "FIAT.zip";
  WriteBytes(package, HeaderBytes(f) + test::InfoZip(source.path()));
  ASSERT_TRUE(Install(package, LocalInstallVariant(nullptr)));
  EXPECT_EQ(ReadBytes(Velmora() / "Vehicles/FIAT/V03.00/diag.bin"), "fiat");
  EXPECT_EQ(ReadBytes(Velmora() / "Vehicles/FIAT/V03.00/cfg_IT.ini"), "[VER_INFO]\ntitle=Fiat\n");
}

TEST_F(InstallerTest, OnlyTheDevicePackageMayReplaceTheDeviceConfiguration) {
  struct Case {
    const char* what;
    std::string folder;
    std::string file;
    std::string configName;
    bool online;
    bool devicePackage;
  };
  std::vector<Case> cases = {
      {"local, marker in a folder name", "ZuvuvoDora", "BENZ.zip", "cfg.ini", false, true},
      {"online, lower-case file name", "DownLoad", "zuvuvodora_V1.zip", "CFG.INI", true, true},
      {"local, marker in lower case", "zuvuvodora", "BENZ.zip", "cfg.ini", false, false},
      {"online, file name in mixed case", "DownLoad", "ZuvuvoDora_V1.zip", "cfg.ini", true, false},
      {"vehicle package, upper-case name", "pkgs", "BENZ.zip", "CFG.INI", false, false},
  };
  for (const Case& c : cases) {
    medium_.WriteConfig("OLDSERIAL", "en", "V01.00");
    fs::remove_all(Velmora() / "bin");
    fs::path package = Pack({{c.configName, "[SN]\r\nSN=PLACEHOLDER\r\n[VERSION]\r\nSW=V02.00\r\n"},
                             {"bin/app.bin", "app"}},
                            c.folder + "/" + c.file);
    MessageQueueTarget target;
    InstallVariant variant = c.online ? OnlineInstallVariant(target) : LocalInstallVariant(nullptr);
    InstallFailure failure;
    EXPECT_EQ(InstallPackage(package, DeviceFolder(), "ZT0123456789", variant, &failure),
              c.devicePackage)
        << c.what;
    EXPECT_EQ(GetProfileString(Velmora() / "cfg.ini", "SN", "SN", ""),
              c.devicePackage ? "ZT0123456789" : "OLDSERIAL")
        << c.what;
    EXPECT_EQ(GetProfileString(Velmora() / "cfg.ini", "VERSION", "SW", ""),
              c.devicePackage ? "V02.00" : "V01.00")
        << c.what;
    // A refused package leaves nothing; the device package gets no language file.
    EXPECT_EQ(fs::exists(Velmora() / "bin/app.bin"), c.devicePackage) << c.what;
    // Any other package may write only below Vehicles/.
    EXPECT_EQ(failure.error,
              c.devicePackage ? InstallError::kNone : InstallError::kEntryOutsideFolder)
        << c.what;
    EXPECT_FALSE(fs::exists(Velmora() / "cfg_EN.ini")) << c.what;
  }
  // A cfg.ini below the root is an ordinary file of the package.
  fs::path package =
      Pack({{"Vehicles/BENZ/V10.00/diag.bin", "d"}, {"Vehicles/BENZ/V10.00/cfg.ini", "[X]\r\n"}});
  ASSERT_TRUE(Install(package, LocalInstallVariant(nullptr)));
  EXPECT_EQ(ReadBytes(Velmora() / "Vehicles/BENZ/V10.00/cfg.ini"), "[X]\r\n");
}

// With no cfg.ini in the package there is no configuration to put the serial into, so the one on
// the medium keeps OLDSERIAL.
TEST_F(InstallerTest, DevicePackageWithoutConfigIsCopiedUnchanged) {
  fs::path package = Pack({{"bin/app.bin", "app"}}, "ZuvuvoDora/ZuvuvoDora_V2.zip");
  ASSERT_TRUE(Install(package, LocalInstallVariant(nullptr)));
  EXPECT_EQ(ReadBytes(Velmora() / "bin/app.bin"), "app");
  EXPECT_EQ(GetProfileString(Velmora() / "cfg.ini", "SN", "SN", ""), "OLDSERIAL");
}

TEST_F(InstallerTest, OnlineVariantPostsTotalThenEachFile) {
  fs::path package = Pack({{"Vehicles/A/V1/diag.bin", std::string(3000, 'a')},
                           {"Vehicles/A/V1/more.bin", std::string(500, 'b')}});
  MessageQueueTarget target;
  ASSERT_TRUE(Install(package, OnlineInstallVariant(target)));
  std::vector<PostedMessage> posted;
  std::vector<InstallStage> stages;
  // Stage messages arrive in between the others, and how many there are depends on the progress.
  // They are sorted out first, so that the rest can be checked by position.
  for (const PostedMessage& m : target.Snapshot()) {
    if (m.message == WM_INSTALL_PROGRESS && m.wParam == INSTALL_STAGE) {
      const std::optional<InstallStage> stage = UnpackInstallStage(m.lParam);
      // lParam carries phase and percent packed into one number; a value that does not unpack ends
      // the test here.
      ASSERT_TRUE(stage.has_value()) << m.lParam;
      stages.push_back(*stage);
    } else {
      posted.push_back(m);
    }
  }
  // The stages run from unpacking at 0% to checking at 100%, never back.
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.front().phase, InstallPhase::kUnpacking);
  EXPECT_EQ(stages.front().percent, 0);
  EXPECT_EQ(stages.back().phase, InstallPhase::kChecking);
  EXPECT_EQ(stages.back().percent, 100);
  for (size_t i = 1; i < stages.size(); ++i) EXPECT_GE(stages[i].percent, stages[i - 1].percent);
  ASSERT_EQ(posted.size(), 4u);  // total, then diag.bin, more.bin and cfg_EN.ini
  EXPECT_EQ(posted[0].message, WM_INSTALL_PROGRESS);
  EXPECT_EQ(posted[0].wParam, INSTALL_TOTAL);
  int64_t sum = 0;
  for (size_t i = 1; i < posted.size(); ++i) {
    EXPECT_EQ(posted[i].message, WM_INSTALL_PROGRESS);
    EXPECT_EQ(posted[i].wParam, INSTALL_FILE_COPIED);
    sum += posted[i].lParam;
  }
  // The announced total covers the generated language file as well: 3000 + 500 + 24 = 3524 bytes.
  EXPECT_EQ(posted[0].lParam, sum);
  EXPECT_EQ(sum, 3000 + 500 + static_cast<int64_t>(sizeof kTitleConfig - 1));
}

// What onProgress reported, in order.
struct ProgressLog {
  std::vector<InstallProgress> events;
  InstallVariant Variant(bool verify) {
    InstallVariant variant = LocalInstallVariant(nullptr);
    variant.verify = verify;
    // The hook keeps a pointer to this log, so the log must stay in place and outlive the install
    // that uses the variant.
    variant.onProgress = [this](const InstallProgress& p) { events.push_back(p); };
    return variant;
  }
  // The phases in order, each repeat folded.
  std::vector<InstallPhase> Phases() const {
    std::vector<InstallPhase> phases;
    for (const InstallProgress& p : events) {
      // A phase that comes back after another one is listed again. That is how the second round of
      // copying becomes visible.
      if (phases.empty() || phases.back() != p.phase) phases.push_back(p.phase);
    }
    return phases;
  }
  size_t CountIn(InstallPhase phase) const {
    return std::count_if(events.begin(), events.end(),
                         [phase](const InstallProgress& p) { return p.phase == phase; });
  }
  // The count where `phase` first shows.
  uint64_t DoneAtStartOf(InstallPhase phase) const {
    for (const InstallProgress& p : events) {
      if (p.phase == phase) return p.done;
    }
    // A count that no real progress reaches, so a missing phase fails the comparison.
    return UINT64_MAX;
  }
};

TEST_F(InstallerTest, ProgressRunsOverTheBytesOfEveryPhase) {
  using P = InstallPhase;
  const std::string big = test::RandomBytes(6 << 20, 3);
  const uint64_t config = sizeof kTitleConfig - 1;
  const uint64_t unpacked = big.size() + 100;
  struct Case {
    const char* what;
    bool verify;
    std::vector<P> phases;
    uint64_t total;
  };
  const Case cases[] = {
      // The *.ini files are copied and flushed after the rest.
      {"read back",
       true,
       {P::kUnpacking, P::kCopying, P::kWriting, P::kCopying, P::kWriting, P::kChecking},
       unpacked + 2 * (unpacked + config)},
      {"no read-back",
       false,
       {P::kUnpacking, P::kCopying, P::kWriting, P::kCopying, P::kWriting},
       unpacked + unpacked + config},
  };
  fs::path package =
      Pack({{"Vehicles/A/V1/diag.bin", big}, {"Vehicles/A/V1/small.bin", std::string(100, 's')}});
  for (const Case& c : cases) {
    ProgressLog log;
    ASSERT_TRUE(Install(package, log.Variant(c.verify))) << c.what;
    ASSERT_FALSE(log.events.empty()) << c.what;
    EXPECT_EQ(log.Phases(), c.phases) << c.what;
    uint64_t last = 0;
    for (const InstallProgress& p : log.events) {
      EXPECT_GE(p.done, last) << c.what;
      EXPECT_LE(p.done, p.total) << c.what;
      last = p.done;
    }
    EXPECT_EQ(log.events.back().done, c.total) << c.what;
    EXPECT_EQ(log.events.back().total, c.total) << c.what;
    // Unpacking covers the archive's bytes, the copy the staging tree's.
    // The copy starts while the package is still unpacked, and is done by the flush.
    EXPECT_LE(log.DoneAtStartOf(P::kCopying), unpacked) << c.what;
    EXPECT_EQ(log.DoneAtStartOf(P::kWriting), unpacked + unpacked) << c.what;
    // Megabytes move the count in steps, not in one jump per phase.
    EXPECT_GE(log.CountIn(P::kUnpacking), 5u) << c.what;
    EXPECT_GE(log.CountIn(P::kCopying), 1u) << c.what;
    if (c.verify) {
      EXPECT_GE(log.CountIn(P::kChecking), 5u) << c.what;
    }
  }
}

TEST_F(InstallerTest, DeviceProgramIsCopiedWrittenAndCheckedTwiceItsConfigurationLast) {
  using P = InstallPhase;
  fs::path package =
      Pack({{"cfg.ini", "[SN]\r\nSN=X\r\n"}, {"bin/app.bin", std::string(5000, 'a')}},
           "ZuvuvoDora/ZuvuvoDora_V2.zip");
  ProgressLog log;
  ASSERT_TRUE(Install(package, log.Variant(true)));
  // A vehicle package is checked once at the end. Here the program is read back before its cfg.ini
  // is copied, so the configuration gets a round of copying, writing and checking of its own.
  EXPECT_EQ(log.Phases(), (std::vector<P>{P::kUnpacking, P::kCopying, P::kWriting, P::kChecking,
                                          P::kCopying, P::kWriting, P::kChecking}));
  EXPECT_EQ(log.events.back().done, log.events.back().total);
}

TEST_F(InstallerTest, AnInstallCutWhileCheckingNeverReportsTheBarFull) {
  fs::path package = Pack({{"Vehicles/A/V1/diag.bin", test::RandomBytes(3 << 20, 5)}});
  ProgressLog log;
  InstallVariant variant = log.Variant(true);
  std::atomic<bool> checking{false};
  // Copies the recording hook before it is replaced. Calling variant.onProgress from within the
  // new hook would make it call itself without end.
  const auto record = variant.onProgress;
  variant.onProgress = [&](const InstallProgress& p) {
    if (p.phase == InstallPhase::kChecking) checking = true;
    record(p);
  };
  // Answers true from the first checking report on, so the cut falls after everything has been
  // copied but before the read-back is through.
  variant.cancelled = [&] { return checking.load(); };
  InstallFailure failure;
  EXPECT_FALSE(InstallPackage(package, DeviceFolder(), "ZT0123456789", variant, &failure));
  EXPECT_EQ(failure.error, InstallError::kCancelled);
  ASSERT_FALSE(log.events.empty());
  EXPECT_EQ(log.events.back().phase, InstallPhase::kChecking);
  // A full bar would tell the user that the package had been checked to the end.
  EXPECT_LT(log.events.back().done, log.events.back().total);
}

TEST_F(InstallerTest, OnlyTheFirstDiagFolderGetsTheLanguageFile) {
  fs::path package = Pack({{"Vehicles/X/V1/diag.bin", "x"}, {"Vehicles/Y/V1/diag.bin", "y"}});
  ASSERT_TRUE(Install(package, LocalInstallVariant(nullptr)));
  bool inX = fs::exists(Velmora() / "Vehicles/X/V1/cfg_EN.ini");
  bool inY = fs::exists(Velmora() / "Vehicles/Y/V1/cfg_EN.ini");
  // Exactly one of the two has the file. Which one is first depends on how the installer goes
  // through the folders, so the test does not settle on either.
  EXPECT_NE(inX, inY);
}

TEST_F(InstallerTest, ReadOnlyFileOnTheDeviceIsReplacedAndStaysReadOnly) {
  // Puts an older diag.bin and a lower-case cfg_en.ini on the medium. Both are then made
  // read-only, which must not stop the install from replacing them.
  medium_.AddVehicle("BENZ", "V10.00", {"en"});
  fs::path diag = Velmora() / "Vehicles/BENZ/V10.00/diag.bin";
  ::chmod(diag.c_str(), 0444);
  fs::path cfg = Velmora() / "Vehicles/BENZ/V10.00/cfg_en.ini";
  ::chmod(cfg.c_str(), 0444);
  fs::path package = Pack({{"Vehicles/BENZ/V10.00/diag.bin", "new diag"}});
  ASSERT_TRUE(Install(package, LocalInstallVariant(nullptr)));
  EXPECT_EQ(ReadBytes(diag), "new diag");
  EXPECT_EQ(ModeOf(diag), 0444u);
  // The medium's cfg_en.ini is the file cfg_EN.ini replaces: one file, new content.
  EXPECT_EQ(ReadBytes(cfg), kTitleConfig);
  // This medium is a plain folder that tells upper from lower case, so a second spelling would
  // show up as a second file here.
  EXPECT_FALSE(fs::exists(Velmora() / "Vehicles/BENZ/V10.00/cfg_EN.ini"));
}

TEST_F(InstallerTest, MediumFoldersAreMatchedWithoutCase) {
  TempDir other;
  test::MediumNames names;
  names.velmora = "VELMORA";
  names.vehicles = "VEHICLES";
  test::Medium upper(other.path() / "card", names);
  upper.WriteConfig("S1").AddVehicle("BENZ", "V09.00", {"en"});
  fs::path package = Pack({{"Vehicles/BENZ/V10.00/diag.bin", "d"}});
  // The path says "Velmora/" although the folder is called VELMORA, and it ends in a slash; both
  // must be accepted. A folder created under the requested spelling would appear as a second name
  // in the root.
  ASSERT_TRUE(
      InstallPackage(package, upper.rootString() + "Velmora/", "S1", LocalInstallVariant(nullptr)));
  EXPECT_EQ(test::Names(upper.root()), std::vector<std::string>{"VELMORA"});
  EXPECT_EQ(ReadBytes(upper.root() / "VELMORA/VEHICLES/BENZ/V10.00/diag.bin"), "d");
  EXPECT_TRUE(fs::exists(upper.root() / "VELMORA/VEHICLES/BENZ/V09.00"));
}

TEST_F(InstallerTest, StaleFoldersInTheTemporaryFolderNeverReachTheDevice) {
  // Both names are made from the default package name, the second with a prefix much like that of
  // the installer's own folders. If staging reused a folder called so, stale.bin would be copied
  // to the device along with the package.
  WriteFile(tmp_ / "BENZ_V10.00_EN/Vehicles/stale.bin", "stale");
  WriteFile(tmp_ / "updatezantor-BENZ_V10.00_EN/Vehicles/stale.bin", "stale");
  fs::path package = Pack({{"Vehicles/BENZ/V10.00/diag.bin", "d"}});
  ASSERT_TRUE(Install(package, LocalInstallVariant(nullptr)));
  EXPECT_FALSE(fs::exists(Velmora() / "Vehicles/stale.bin"));
  // Folders that are not ours are not touched either.
  EXPECT_EQ(test::Names(tmp_),
            (std::vector<std::string>{"BENZ_V10.00_EN", "updatezantor-BENZ_V10.00_EN"}));
}

TEST_F(InstallerTest, OddPackageNamesStayInsideTheirStagingFolder) {
  WriteFile(tmp_ / "neighbour/file", "keep");
  // Taking ".zip" off "...zip" leaves "..", and "..zip" leaves ".". Used alone as folder names
  // these would mean the parent of the temporary folder and the folder itself, and cleaning up
  // would then hit the neighbour.
  for (const char* name : {".zip", "..zip", "...zip", "a.b.c"}) {
    // The file's content is the package name, so each round proves that its own package was
    // installed and not the one before.
    fs::path package = Pack({{"Vehicles/N/V1/diag.bin", name}}, name);
    ASSERT_TRUE(Install(package, LocalInstallVariant(nullptr))) << name;
    EXPECT_EQ(ReadBytes(Velmora() / "Vehicles/N/V1/diag.bin"), name);
    EXPECT_EQ(test::Names(tmp_), std::vector<std::string>{"neighbour"}) << name;
  }
  EXPECT_EQ(ReadBytes(tmp_ / "neighbour/file"), "keep");
}

TEST_F(InstallerTest, UnopenableArchiveFailsAndLeavesTheDeviceAlone) {
  fs::path package = packages_ / "BROKEN.zip";
  WriteBytes(package, HeaderBytes() + "no archive here");
  // The fixture has already put cfg.ini there, so the comparison also covers the existing
  // configuration.
  auto before = test::TreeFiles(Velmora());
  int copied = 0;
  EXPECT_FALSE(Install(package, LocalInstallVariant([&](int64_t) { ++copied; })));
  EXPECT_EQ(test::TreeFiles(Velmora()), before);
  EXPECT_EQ(copied, 0);
  EXPECT_TRUE(test::Names(tmp_).empty());
}

TEST_F(InstallerTest, FailedExtractionCopiesNothing) {
  medium_.AddVehicle("V", "V0", {"en"});
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    InstallError error;
  };
  std::vector<Case> cases = {
      {"damaged entry",
       {{"Vehicles/V/V1/diag.bin", "diag"},
        {"Vehicles/V/V1/bad.bin", "MARKER" + std::string(200, 'q'), false},
        {"Vehicles/V/V1/good.bin", "good"}},
       InstallError::kDamagedEntries},
      {"entry leaving the folder",
       {{"Vehicles/V/V1/diag.bin", "diag"}, {"../../escape.txt", "evil"}},
       InstallError::kDamagedEntries},
      {"symbolic link",
       {{"Vehicles/V/V1/diag.bin", "diag"},
        {"Vehicles/V/V1/link", "/etc", true, false, 0120777u << 16}},
       InstallError::kDamagedEntries},
      {"no entry at all", {}, InstallError::kEmptyArchive},
      {"folders only", {{"Vehicles/", ""}, {"Vehicles/V/V1/", ""}}, InstallError::kEmptyArchive},
  };
  for (Case& c : cases) {
    std::string zip = PythonZip(c.entries);
    test::FlipAfter(zip, "MARKER", 50);
    HeaderFields f;
    f.configBlock = kTitleConfig;
    fs::path package = packages_ / "V.zip";
    WriteBytes(package, HeaderBytes(f) + zip);
    const auto before = test::TreeFiles(medium_.root());
    int copied = 0;
    InstallFailure failure;
    EXPECT_FALSE(InstallPackage(package, DeviceFolder(), "ZT0123456789",
                                LocalInstallVariant([&](int64_t) { ++copied; }), &failure))
        << c.what;
    EXPECT_EQ(failure.error, c.error) << c.what;
    EXPECT_EQ(test::TreeFiles(medium_.root()), before) << c.what;
    EXPECT_EQ(test::Names(Velmora() / "Vehicles/V"), (std::vector<std::string>{"ICON.BMP", "V0"}))
        << c.what;
    // Files may already have gone to the medium under names of their own; none stays.
    EXPECT_FALSE(fs::exists(dir_.path() / "escape.txt")) << c.what;
    EXPECT_TRUE(test::Names(tmp_).empty()) << c.what;
  }
}

TEST_F(InstallerTest, FullStagingDiskCopiesNothing) {
  // Declared sizes beyond the staging folder's free space are refused before
  // unpacking; many small files that fit by their sizes but not by the
  // blocks they take fill it while unpacking.
  std::vector<std::pair<std::string, std::string>> small = {{"Vehicles/BENZ/V10.00/diag.bin", "d"}};
  for (int i = 0; i < 400; ++i) {
    small.push_back({"Vehicles/BENZ/V10.00/f" + std::to_string(i), "x"});
  }
  const struct {
    const char* what;
    fs::path package;
    InstallError error;
  } cases[] = {
      {"declared too large",
       Pack({{"Vehicles/BENZ/V10.00/diag.bin", "d"},
             {"Vehicles/BENZ/V10.00/a.bin", test::RandomBytes(600 << 10, 1)},
             {"Vehicles/BENZ/V10.00/b.bin", test::RandomBytes(600 << 10, 2)}},
            "big.zip"),
       InstallError::kStagingTooSmall},
      {"fills up while unpacking", Pack(small, "small.zip"), InstallError::kStagingFull},
  };
  test::TmpfsMount staging(1 << 20);
  if (!staging.ok()) GTEST_SKIP() << staging.skipReason();
  ScopedTmpdir tmp(staging.path());
  // The card's copier frees each staging file once written, so a copier
  // that keeps up would never let staging fill: it waits until it is full.
  InstallVariant variant = LocalInstallVariant(nullptr);
  variant.beforeJournal = [&staging] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    struct statvfs st {};
    while (::statvfs(staging.path().c_str(), &st) == 0 && st.f_bavail > 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  for (const auto& c : cases) {
    const auto before = test::TreeFiles(medium_.root());
    InstallFailure failure;
    EXPECT_FALSE(InstallPackage(c.package, DeviceFolder(), "S", variant, &failure)) << c.what;
    EXPECT_EQ(failure.error, c.error) << c.what;
    if (c.error == InstallError::kStagingTooSmall) {
      EXPECT_EQ(failure.neededBytes, 1 + (1200u << 10)) << c.what;
      EXPECT_LE(failure.freeBytes, 1u << 20) << c.what;
    }
    EXPECT_EQ(test::TreeFiles(medium_.root()), before) << c.what;
    EXPECT_FALSE(fs::exists(Velmora() / "Vehicles/BENZ")) << c.what;
    EXPECT_TRUE(test::Names(staging.path()).empty()) << c.what;
  }
}

TEST_F(InstallerTest, ReadOnlyMediumFailsBeforeUnpacking) {
  test::TmpfsMount card(4 << 20);
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  test::Medium medium(card.path());
  medium.WriteConfig("RO1");
  ASSERT_TRUE(card.RemountReadOnly());
  fs::path package = Pack({{"Vehicles/BENZ/V10.00/diag.bin", "d"}});
  int polled = 0;
  InstallVariant variant = LocalInstallVariant(nullptr);
  // The counter grows from 1, so the comparison stays false and the install is not cancelled by
  // its own probe.
  variant.cancelled = [&] { return ++polled < 0; };  // counts every look while unpacking
  InstallFailure failure;
  EXPECT_FALSE(InstallPackage(package, card.root() + "Velmora", "RO1", variant, &failure));
  EXPECT_EQ(failure.error, InstallError::kReadOnlyMedium);
  EXPECT_EQ(polled, 0);
  // Looks for names that start with the installer's prefix: rfind with position 0 finds the text
  // at the very beginning or not at all.
  for (const std::string& name : test::Names(tmp_)) {
    EXPECT_NE(name.rfind("updatezantor-", 0), 0u) << name;
  }
}

TEST_F(InstallerTest, MediumWithoutItsVelmoraFolderFailsAndGetsNothing) {
  // A pulled card leaves its empty mount point; a file in the folder's place
  // is no device folder either.
  fs::path package = Pack({{"Vehicles/BENZ/V10.00/diag.bin", "d"}});
  for (bool fileInItsPlace : {false, true}) {
    fs::remove_all(medium_.root());
    // Puts back just the bare root, without Velmora, as a mount point looks once its card has been
    // pulled.
    fs::create_directories(medium_.root());
    if (fileInItsPlace) WriteFile(medium_.root() / "Velmora", "not a folder");
    const auto before = test::TreeFiles(medium_.root());
    int copied = 0;
    EXPECT_FALSE(Install(package, LocalInstallVariant([&](int64_t) { ++copied; })))
        << fileInItsPlace;
    EXPECT_EQ(test::TreeFiles(medium_.root()), before) << fileInItsPlace;
    // One name is the plain file placed by the test. In the other round the root must stay empty,
    // so no new Velmora folder was made.
    EXPECT_EQ(test::Names(medium_.root()).size(), fileInItsPlace ? 1u : 0u) << fileInItsPlace;
    EXPECT_EQ(copied, 0) << fileInItsPlace;
    EXPECT_TRUE(test::Names(tmp_).empty()) << fileInItsPlace;
  }
}

TEST_F(InstallerTest, FailedCopyOntoTheMediumIsAFailure) {
  // A file cannot replace a folder of the same name, so copying diag.bin fails while the rest of
  // the medium works.
  fs::create_directories(Velmora() / "Vehicles/B/V1/diag.bin");  // a folder in the way
  fs::path package = Pack({{"Vehicles/B/V1/diag.bin", "d"}, {"Vehicles/B/V1/other.bin", "o"}});
  EXPECT_FALSE(Install(package, LocalInstallVariant(nullptr)));
  // One file that cannot be copied makes the install fail, but the remaining files of the same
  // round are still copied.
  EXPECT_EQ(ReadBytes(Velmora() / "Vehicles/B/V1/other.bin"), "o");
}

TEST_F(InstallerTest, PackageThatDoesNotFitIsRefusedBeforeTheFirstByte) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    bool fits;
  };
  // The medium has 1 MiB, or 1048576 bytes. The first package needs 1536000 for one file and the
  // last just 204800. The second row gets its files from the loop below, which reaches it by its
  // index, so the order of the rows matters.
  std::vector<Case> cases = {
      {"one file larger than the free space",
       {{"big.bin", test::RandomBytes(1500 << 10, 3)}},
       false},
      {"small files that take whole blocks", {}, false},
      {"a package that fits", {{"small.bin", test::RandomBytes(200 << 10, 4)}}, true},
  };
  // 400 files of 100 bytes are just 40000 bytes of content. With blocks of 4096 bytes they take
  // 1638400, so a check that merely added up the file sizes would let the package through.
  for (int i = 0; i < 400; ++i) {
    cases[1].files.push_back({"f" + std::to_string(i) + ".bin", std::string(100, 'x')});
  }
  for (Case& c : cases) {
    test::TmpfsMount card(1 << 20);
    if (!card.ok()) GTEST_SKIP() << card.skipReason();
    test::Medium medium(card.path());
    medium.WriteConfig("SMALL1");
    std::vector<std::pair<std::string, std::string>> files = {{"Vehicles/A/V1/diag.bin", "d"}};
    for (auto& [name, content] : c.files) files.push_back({"Vehicles/A/V1/" + name, content});
    fs::path package = Pack(files);
    const auto before = test::TreeFiles(card.path());
    // Measured after the configuration was written, so it must equal the figure in the failure
    // exactly. A difference would mean that the installer had put something on the medium before
    // it measured.
    const uint64_t freeBefore = FreeBytes(card.path()).value();
    int copied = 0;
    InstallFailure failure;
    EXPECT_EQ(InstallPackage(package, card.root() + "Velmora", "SMALL1",
                             LocalInstallVariant([&](int64_t) { ++copied; }), &failure),
              c.fits)
        << c.what;
    if (c.fits) {
      EXPECT_EQ(failure.error, InstallError::kNone) << c.what;
      EXPECT_TRUE(fs::exists(medium.VersionFolder("A", "V1") / "small.bin")) << c.what;
      continue;
    }
    EXPECT_EQ(failure.error, InstallError::kMediumTooSmall) << c.what;
    EXPECT_EQ(failure.freeBytes, freeBefore) << c.what;
    EXPECT_GT(failure.neededBytes, failure.freeBytes) << c.what;
    EXPECT_EQ(copied, 0) << c.what;
    EXPECT_EQ(test::TreeFiles(card.path()), before) << c.what;
    EXPECT_FALSE(fs::exists(medium.VehiclesFolder() / "A")) << c.what;
  }
}

// Whether the medium shows the package's version as installed, as the
// inventory and the device see it.
bool LooksInstalled(const fs::path& velmora) {
  // Uses the program's own scan of the vehicle folders, so "installed" here means what the
  // inventory would list.
  CGlobalData data{Services{}};
  data.ScanVehicleFolders((velmora / "Vehicles").string() + "/");
  for (const VehicleInfo& vehicle : data.vehicles) {
    // V10.00 is the version in the vehicle packages and V03.00 the one in the device packages of
    // the test below. A package with another version would not be noticed here.
    if (vehicle.versions.count("V10.00") != 0) return true;
  }
  return GetProfileString(velmora / "cfg.ini", "VERSION", "SW", "") == "V03.00";
}

TEST_F(InstallerTest, ACopyCutAtAnyFileNeverLooksInstalled) {
  test::ExfatMedium exfat;
  struct Case {
    const char* what;
    fs::path root;
    std::string packageName;
    std::vector<std::pair<std::string, std::string>> files;
  };
  std::vector<std::pair<std::string, std::string>> vehicle = {{"Vehicles/BENZ/ICON.BMP", "icon"},
                                                              {"Vehicles/AUDI/ICON.BMP", "icon"}};
  // Seven files for each of two vehicles, with two icons and one language file, make 17. The
  // installer adds one more cfg_EN.ini.
  for (const char* name : {"diag.bin", "a.dat", "b.dat", "c.dat", "d.dat", "e.dat", "f.dat"}) {
    vehicle.push_back({std::string("Vehicles/BENZ/V10.00/") + name, test::TextBytes(3000, 5)});
    vehicle.push_back({std::string("Vehicles/AUDI/V10.00/") + name, test::TextBytes(3000, 6)});
  }
  vehicle.push_back({"Vehicles/AUDI/V10.00/cfg_DE.ini", "[VER_INFO]\r\ntitle=Audi\r\n"});
  std::vector<std::pair<std::string, std::string>> device = {
      {"cfg.ini", "[SN]\r\nSN=\r\n[VERSION]\r\nSW=V03.00\r\n"}};
  for (const char* name : {"app.bin", "lib.so", "data.bin", "fonts.bin", "help.txt"}) {
    device.push_back({std::string("bin/") + name, test::TextBytes(2000, 7)});
  }
  std::vector<Case> cases = {
      {"vehicle package", dir_.path() / "plain", "BENZ_V10.00_EN.zip", vehicle},
      {"device program package", dir_.path() / "plain", "ZuvuvoDora/ZuvuvoDora_V03.zip", device},
  };
  // The order in which a folder lists its files can differ between file systems, so the same
  // packages are tried on a real exFAT medium where one can be mounted.
  if (exfat.ok()) {
    cases.push_back({"vehicle package on exFAT", exfat.mountPoint(), "BENZ.zip", vehicle});
    cases.push_back({"device package on exFAT", exfat.mountPoint(), "ZuvuvoDora/Z.zip", device});
  }
  for (const Case& c : cases) {
    // The first two cases share one root. Without this the second would start with the vehicles of
    // the first and look installed from the beginning.
    fs::remove_all(c.root / "Velmora");
    test::Medium medium(c.root);
    medium.WriteConfig("CUT1", "en", "V01.00");
    fs::path package = Pack(c.files, c.packageName);
    const fs::path velmora = medium.VelmoraFolder();
    // After each file the medium is as a cut at that moment would leave it.
    int files = 0;
    int visibleEarly = 0;
    auto variant = LocalInstallVariant([&](int64_t) {
      ++files;
      // As long as the version does not show, a cut does no harm. Once it shows, the loop below
      // demands that each plain file is there with its full content.
      if (!LooksInstalled(velmora)) return;
      for (const auto& [path, content] : c.files) {
        // *.ini files come last, and the device's cfg.ini gets the serial written into it, so they
        // cannot be compared with the packed content.
        if (path.ends_with(".ini")) continue;
        if (test::ReadBytes(velmora / path) != content) ++visibleEarly;
      }
    });
    ASSERT_TRUE(InstallPackage(package, c.root.string() + "/Velmora", "CUT1", variant)) << c.what;
    EXPECT_EQ(visibleEarly, 0) << c.what;
    // The smallest package has six files, so this makes sure that the hook really ran after each
    // of them.
    EXPECT_GT(files, 5) << c.what;
    // The finished install must look installed, otherwise the check in the hook could have passed
    // without looking at a single file.
    EXPECT_TRUE(LooksInstalled(velmora)) << c.what;
  }
}

TEST_F(InstallerTest, CancelLeavesNoStagingFolderNorTemporaryFile) {
  medium_.AddVehicle("BENZ", "V10.00", {"en"});
  // 40 MiB keep the copy going long enough for a poll to come while the file is half written.
  const std::string big = test::RandomBytes(40 << 20, 9);
  fs::path package = Pack({{"Vehicles/BENZ/V10.00/diag.bin", big},
                           {"Vehicles/BENZ/V10.00/a.bin", "a"},
                           {"Vehicles/BENZ/V10.00/b.bin", "b"}});
  struct Case {
    const char* what;
    int cancelAtPoll;  // the poll that first answers true
  };
  // A 1 cancels at the very first poll. The 0 is no poll number; it selects the branch that waits
  // for the temporary file.
  for (const Case& c : {Case{"while unpacking", 1}, Case{"while copying", 0}}) {
    const std::string oldDiag = ReadBytes(Velmora() / "Vehicles/BENZ/V10.00/diag.bin");
    const std::string oldConfig = ReadBytes(Velmora() / "Vehicles/BENZ/V10.00/cfg_en.ini");
    std::atomic<int> polls{0};
    std::atomic<bool> copying{false};
    std::atomic<bool> sawTemporary{false};
    InstallVariant variant = LocalInstallVariant(nullptr);
    variant.cancelled = [&] {
      if (c.cancelAtPoll > 0) return ++polls >= c.cancelAtPoll;
      // While copying: cancel once the big file is half-way onto the medium.
      for (const std::string& name : test::Names(Velmora() / "Vehicles/BENZ/V10.00")) {
        // A file grows on the medium under a name with this prefix and does not touch the old file
        // until it is complete. Once seen, the flag stays set, so later polls keep answering true.
        if (name.starts_with(".uzcopy-")) sawTemporary = true;
      }
      return sawTemporary.load();
    };
    InstallFailure failure;
    EXPECT_FALSE(InstallPackage(package, DeviceFolder(), "S", variant, &failure)) << c.what;
    EXPECT_EQ(failure.error, InstallError::kCancelled) << c.what;
    // The old diag.bin and language file are untouched.
    EXPECT_EQ(ReadBytes(Velmora() / "Vehicles/BENZ/V10.00/diag.bin"), oldDiag) << c.what;
    EXPECT_EQ(ReadBytes(Velmora() / "Vehicles/BENZ/V10.00/cfg_en.ini"), oldConfig) << c.what;
    for (const std::string& name : test::Names(Velmora() / "Vehicles/BENZ/V10.00")) {
      EXPECT_FALSE(name.starts_with(".uzcopy-")) << c.what << ": " << name;
    }
    EXPECT_TRUE(test::Names(tmp_).empty()) << c.what;
    if (c.cancelAtPoll == 0) {
      // Makes sure the cancel came during the copy. An install that ended early for another reason
      // would not have shown the temporary file.
      EXPECT_TRUE(sawTemporary) << c.what;
    }
  }
}

// A run killed while files stream onto the card leaves them only under
// names of their own: the version on the card reads as before, the journal
// names the cut, and the sweep of leftovers takes the rest.
TEST_F(InstallerTest, ARunKilledDuringTheCopyLeavesNoNewFileUnderItsName) {
  medium_.AddVehicle("BENZ", "V10.00", {"en"});
  std::vector<std::pair<std::string, std::string>> files = {
      {"Vehicles/BENZ/V10.00/diag.bin", "new diag"}};
  for (int i = 0; i < 30; ++i) {
    files.emplace_back(
        (i % 2 == 0 ? "Vehicles/BENZ/V10.00/f" : "Vehicles/NEW/V1/f") + std::to_string(i) + ".bin",
        test::RandomBytes(32 << 10, static_cast<uint32_t>(i)));
  }
  const fs::path package = Pack(files);
  const auto before = test::TreeFiles(Velmora());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    int copied = 0;
    InstallVariant variant = LocalInstallVariant([&](int64_t) {
      if (++copied != 5) return;
      const char byte = 1;
      [[maybe_unused]] const ssize_t n = ::write(ready[1], &byte, 1);
      for (;;) ::pause();  // killed here, with files on the card under other names
    });
    Install(package, variant);
    ::_exit(1);
  }
  ASSERT_GT(child, 0);
  ::close(ready[1]);
  char byte = 0;
  const ssize_t got = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(got, 1) << "the copy never got under way";

  auto finals = test::TreeFiles(Velmora());
  const size_t all = finals.size();
  std::erase_if(finals, [](const auto& file) {
    return fs::path(file.first).filename().string().starts_with(".uzcopy-");
  });
  EXPECT_GE(all - finals.size(), 5u) << "the files written so far wait under their own names";
  EXPECT_EQ(finals, before);
  const Journal journal = ReadJournal(medium_.root());
  ASSERT_EQ(journal.entries.size(), 1u);
  EXPECT_EQ(journal.entries[0].version, "V10.00");

  RemoveMediumLeftovers(medium_.root());
  EXPECT_EQ(test::TreeFiles(Velmora()), before);
  ASSERT_TRUE(Install(package, LocalInstallVariant(nullptr)));
  EXPECT_EQ(ReadBytes(Velmora() / "Vehicles/BENZ/V10.00/diag.bin"), "new diag");
  EXPECT_FALSE(fs::exists(JournalPath(medium_.root())));
}

TEST_F(InstallerTest, StagingFoldersOfEndedRunsAreRemovedByTheNextRun) {
  // A pid that has certainly ended: a child that has been waited for.
  pid_t child = ::fork();
  // _exit ends the child at once, without running the parent's test clean-up or flushing its
  // buffers a second time.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  std::string ownStart;
  {
    std::string stat = ReadBytes("/proc/self/stat");
    // The second field of /proc/self/stat is the program name in brackets and may itself contain
    // spaces or brackets. Reading therefore starts two characters after the last ')', at field 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // Leaves the loop with field 22, the start time of this process. The installer uses it
    // together with the pid to tell a process from a later one with the same number.
    for (int i = 3; i <= 22 && fields >> field; ++i) ownStart = field;
  }
  // The name holds the pid and start time of the process that made the folder. Here the pid has
  // ended, so the folder can go.
  const std::string dead = "updatezantor-staging-" + std::to_string(child) + "-12345-BENZ-abc123";
  // The pid belongs to this running process, but the start time 1 does not, so the folder was left
  // by an earlier process with the same pid.
  const std::string reused =
      "updatezantor-staging-" + std::to_string(::getpid()) + "-1-BENZ-abc123";
  const std::string alive =
      "updatezantor-staging-" + std::to_string(::getpid()) + "-" + ownStart + "-BENZ-abc123";
  for (const std::string& name : {dead, reused, alive}) {
    WriteFile(tmp_ / name / "Vehicles/big.bin", "left behind");
  }
  fs::path package = Pack({{"Vehicles/BENZ/V10.00/diag.bin", "d"}});
  ASSERT_TRUE(Install(package, LocalInstallVariant(nullptr)));
  // Just the folder whose pid and start time both match a running process is kept, because another
  // install might still be using it.
  EXPECT_EQ(test::Names(tmp_), std::vector<std::string>{alive});
}

TEST_F(InstallerTest, InstallsOntoARealExfatMedium) {
  test::ExfatMedium card;
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  test::Medium medium(card.mountPoint());
  medium.WriteConfig("EXFAT1").AddVehicle("BENZ", "V09.00", {"en"});
  fs::path oldDiag = medium.VersionFolder("BENZ", "V09.00") / "diag.bin";
  ::chmod(oldDiag.c_str(), 0444);

  std::string big = test::RandomBytes(3 << 20, 11);
  fs::path package = Pack({{"Vehicles/BENZ/V09.00/diag.bin", "replaced"},
                           {"Vehicles/BENZ/V09.00/big.bin", big},
                           {"Vehicles/BENZ/V09.00/text.txt", test::TextBytes(100000, 1)}});
  ASSERT_TRUE(
      InstallPackage(package, card.root() + "Velmora", "EXFAT1", LocalInstallVariant(nullptr)));
  fs::path version = medium.VersionFolder("BENZ", "V09.00");
  EXPECT_EQ(ReadBytes(oldDiag), "replaced");
  EXPECT_EQ(ReadBytes(version / "big.bin"), big);
  // exFAT keeps one spelling per name: the medium's cfg_en.ini took the new block.
  EXPECT_EQ(ReadBytes(version / "cfg_en.ini"), kTitleConfig);
  // Four names and no more: no second spelling of the language file, and no temporary file left
  // from the copy.
  EXPECT_EQ(test::Names(version),
            (std::vector<std::string>{"big.bin", "cfg_en.ini", "diag.bin", "text.txt"}));

  // A device program package writes the serial into the cfg.ini it brings.
  fs::path device = Pack({{"cfg.ini", "[SN]\r\nSN=\r\n[VERSION]\r\nSW=V03.00\r\n"}},
                         "ZuvuvoDora/ZuvuvoDora_V03.00_EN.zip");
  ASSERT_TRUE(
      InstallPackage(device, card.root() + "Velmora", "EXFAT1", LocalInstallVariant(nullptr)));
  // The package had an empty SN, so the serial can come just from the argument, while the version
  // is the package's own.
  EXPECT_EQ(GetProfileString(medium.ConfigFile(), "SN", "SN", ""), "EXFAT1");
  EXPECT_EQ(GetProfileString(medium.ConfigFile(), "VERSION", "SW", ""), "V03.00");
}

// Files go to the card while the package is still unpacked; an entry found
// damaged after some of them were written takes them all away again.
TEST_F(InstallerTest, ADamagedEntryFoundDuringTheCopyLeavesTheCardAsItWas) {
  test::ExfatMedium card;
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  test::Medium medium(card.mountPoint());
  medium.WriteConfig("EXFAT3").AddVehicle("BENZ", "V09.00", {"en"});
  std::vector<test::ZipEntry> entries = {{"Vehicles/BENZ/V09.00/diag.bin", "replaced"}};
  for (int i = 0; i < 40; ++i) {
    const std::string folder = i % 2 == 0 ? "Vehicles/BENZ/V09.00/" : "Vehicles/NEW/V1/sub/";
    entries.emplace_back(folder + "f" + std::to_string(i) + ".bin",
                         test::RandomBytes(64 << 10, static_cast<uint32_t>(i)));
    if (i == 20)
      entries.emplace_back("Vehicles/NEW/V1/bad.bin", "MARKER" + std::string(4000, 'q'), false);
  }
  std::string zip = PythonZip(entries);
  test::FlipAfter(zip, "MARKER", 50);
  HeaderFields f;
  f.configBlock = kTitleConfig;
  const fs::path package = packages_ / "BENZ_V09.00_EN.zip";
  WriteBytes(package, HeaderBytes(f) + zip);
  const auto everything = [&] {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(card.mountPoint())) {
      paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  // Without a journal, then with the entry an earlier cut of this version
  // left: the card may hold part of it, so the entry stays.
  for (const bool earlierCut : {false, true}) {
    if (earlierCut) {
      ASSERT_TRUE(
          AddJournalEntry(card.mountPoint(), {"benz", "V09.00", "EN", "2026-01-01T00:00:00Z"}));
    }
    const auto paths = everything();
    const auto files = test::TreeFiles(card.mountPoint());
    const std::optional<uint64_t> free = FreeBytes(card.mountPoint());
    int copied = 0;
    InstallFailure failure;
    EXPECT_FALSE(InstallPackage(package, card.root() + "Velmora", "EXFAT3",
                                LocalInstallVariant([&](int64_t) { ++copied; }), &failure));
    EXPECT_EQ(failure.error, InstallError::kDamagedEntries) << earlierCut;
    EXPECT_EQ(failure.badEntry, "Vehicles/NEW/V1/bad.bin") << earlierCut;
    EXPECT_GT(copied, 0) << "the copy was under way";
    EXPECT_EQ(everything(), paths) << earlierCut;
    EXPECT_EQ(test::TreeFiles(card.mountPoint()), files) << earlierCut;
    EXPECT_EQ(FreeBytes(card.mountPoint()), free) << earlierCut;
  }
}

// exfat-fuse reads the card through the loop device's own cache: the
// read-back must drop that too, or it checks RAM. The loop device's count of
// sectors read tells which.
TEST_F(InstallerTest, TheReadBackOfAFuseblkCardReadsTheCard) {
  test::ExfatMedium card;
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  test::Medium medium(card.mountPoint());
  medium.WriteConfig("EXFAT2");
  const std::string big = test::RandomBytes(6 << 20, 12);
  fs::path package =
      Pack({{"Vehicles/BENZ/V10.00/diag.bin", "d"}, {"Vehicles/BENZ/V10.00/big.bin", big}});
  const auto sectorsRead = [&] {
    std::ifstream in("/sys/block/" + fs::path(card.loopDevice()).filename().string() + "/stat");
    uint64_t ios = 0, merges = 0, sectors = 0;
    in >> ios >> merges >> sectors;
    return sectors;
  };
  const uint64_t before = sectorsRead();
  InstallFailure failure;
  ASSERT_TRUE(InstallPackage(package, card.root() + "Velmora", "EXFAT2",
                             LocalInstallVariant(nullptr), &failure))
      << static_cast<int>(failure.error);
  const uint64_t read = (sectorsRead() - before) * 512;
  std::printf("read back from the card: %llu bytes for a %zu-byte file\n",
              static_cast<unsigned long long>(read), big.size());
  EXPECT_GE(read, big.size());
  EXPECT_EQ(failure.cacheOnlyCheck, "");
}

// The files of the last megabytes, held back in the loop device's cache,
// go to the card while the files are renamed into place, not only at the
// flush after it: by the time they are all in place (the phase that flushes
// comes next), the card has been given what they hold.
TEST_F(InstallerTest, TheLastFilesGoToTheCardWhileTheyAreRenamedIntoPlace) {
  test::ExfatMedium card;
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  test::Medium medium(card.mountPoint());
  medium.WriteConfig("EXFAT4");
  // Less than the flush behind the copy waits for: nothing else sends it.
  std::vector<std::pair<std::string, std::string>> files = {
      {"Vehicles/BENZ/V10.00/diag.bin", "d"},
      {"Vehicles/BENZ/V10.00/cfg_en.ini", "[VER_INFO]\r\ntitle=Benz\r\n"}};
  uint64_t payload = 0;
  for (int i = 0; i < 6; ++i) {
    files.emplace_back("Vehicles/BENZ/V10.00/part" + std::to_string(i) + ".bin",
                       test::RandomBytes(1 << 20, static_cast<uint32_t>(40 + i)));
    payload += 1 << 20;
  }
  const fs::path package = Pack(files);
  const auto sectorsWritten = [&] {
    std::ifstream in("/sys/block/" + fs::path(card.loopDevice()).filename().string() + "/stat");
    uint64_t field = 0;
    for (int i = 0; i < 7; ++i) in >> field;  // the seventh: sectors written
    return field;
  };
  const uint64_t before = sectorsWritten();
  std::optional<uint64_t> writtenInPlace;
  InstallVariant variant = LocalInstallVariant(nullptr);
  variant.onProgress = [&](const InstallProgress& progress) {
    if (progress.phase == InstallPhase::kWriting && !writtenInPlace) {
      writtenInPlace = (sectorsWritten() - before) * 512;
    }
  };
  InstallFailure failure;
  ASSERT_TRUE(InstallPackage(package, card.root() + "Velmora", "EXFAT4", variant, &failure))
      << static_cast<int>(failure.error);
  ASSERT_TRUE(writtenInPlace.has_value());
  EXPECT_GE(*writtenInPlace, payload);
}

}  // namespace
}  // namespace zantor
