// PlanEntries: what the installer refuses from the archive's directory alone.
#include "install/entry_plan.h"

#include <gtest/gtest.h>

#include "install/file_io.h"
#include "package_fixture.h"
#include "platform/codepage.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::PythonZip;
using test::TempDir;
using test::WriteBytes;
using test::ZipEntry;

constexpr const char* kDiag = "Vehicles/Benz/V9.60/diag.bin";

ZipEntry Zeros(std::string name, uint64_t zeros) {
  ZipEntry entry(std::move(name), "");
  entry.zeros = zeros;
  return entry;
}

ZipEntry WithExtra(std::string name, std::string extra) {
  ZipEntry entry(std::move(name), "x");
  entry.extra = std::move(extra);
  return entry;
}

struct Case {
  const char* what;
  std::string zip;  // the archive's bytes
  EntryRules rules;
  InstallError error;
  std::string badEntry{};
  std::string otherEntry{};
};

EntryRules Rules(PackageKind kind, std::string ownVehicle = {}, bool caseBlind = true) {
  EntryRules rules;
  rules.kind = kind;
  rules.ownVehicle = std::move(ownVehicle);
  rules.caseBlind = caseBlind;
  return rules;
}

TEST(PlanEntries, RefusesWhatThePackageMayNotDo) {
  const EntryRules vehicle = Rules(PackageKind::kVehicle);
  const EntryRules benz = Rules(PackageKind::kVehicle, "BENZ");
  const EntryRules device = Rules(PackageKind::kDeviceProgram);
  const EntryRules caseSensitive = Rules(PackageKind::kVehicle, {}, false);
  const std::string undecodedA =
      "Vehicles/Benz/V9.60/\x81"
      "a.bin";
  const std::string undecodedB =
      "Vehicles/Benz/V9.60/\x8D"
      "a.bin";
  const std::string stored =
      "Vehicles/Benz/V9.60/\x81"
      "u.bin";
  std::string overlapping =
      PythonZip({{kDiag, "diag"}, {"Vehicles/Benz/V9.60/b.bin", test::TextBytes(5000, 1)}});
  ASSERT_TRUE(test::ShareData(overlapping, "Vehicles/Benz/V9.60/b.bin", kDiag));

  const std::vector<Case> cases = {
      {"a vehicle package below Vehicles/", PythonZip({{"Vehicles/", ""}, {kDiag, "d"}}), vehicle,
       InstallError::kNone},
      {"the device program's folder", PythonZip({{kDiag, "d"}, {"ZuvuvoDora/main.bin", "m"}}),
       vehicle, InstallError::kEntryOutsideFolder, "ZuvuvoDora/main.bin"},
      {"cfg.ini at the root", PythonZip({{kDiag, "d"}, {"cfg.ini", "[SN]"}}), vehicle,
       InstallError::kEntryOutsideFolder, "cfg.ini"},
      {"a folder at the root", PythonZip({{"bin/", ""}, {kDiag, "d"}}), vehicle,
       InstallError::kEntryOutsideFolder, "bin/"},
      {"a file named Vehicles", PythonZip({{"Vehicles", "v"}}), vehicle,
       InstallError::kEntryOutsideFolder, "Vehicles"},
      {"a look-alike of Vehicles", PythonZip({{"Vehicles./Benz/x", "v"}}), vehicle,
       InstallError::kEntryOutsideFolder, "Vehicles./Benz/x"},
      {"a backslash name into the root", PythonZip({{kDiag, "d"}, {"Vehicles\\..\\evil", "e"}}),
       vehicle, InstallError::kNone},  // ".." is the unpacker's refusal
      {"its own vehicle in any case", PythonZip({{"VEHICLES/benz/V9.60/diag.bin", "d"}}), benz,
       InstallError::kNone},
      {"another vehicle's folder", PythonZip({{kDiag, "d"}, {"Vehicles/Audi/V1.00/diag.bin", "a"}}),
       benz, InstallError::kEntryOutsideFolder, "Vehicles/Audi/V1.00/diag.bin"},
      {"a file beside its vehicle's folder", PythonZip({{kDiag, "d"}, {"Vehicles/ICON.BMP", "i"}}),
       benz, InstallError::kEntryOutsideFolder, "Vehicles/ICON.BMP"},
      {"the device program writes anywhere",
       PythonZip({{"cfg.ini", "c"}, {"ZuvuvoDora/main.bin", "m"}}), device, InstallError::kNone},
      {"two names in different case",
       PythonZip({{"Vehicles/Case/V1.00/A.TXT", "upper"}, {"Vehicles/Case/V1.00/a.txt", "lower"}}),
       vehicle, InstallError::kEntriesCollide, "Vehicles/Case/V1.00/A.TXT",
       "Vehicles/Case/V1.00/a.txt"},
      {"ASCII case folds on any medium (the copy matches it)",
       PythonZip({{"Vehicles/C/V1/A.TXT", "u"}, {"Vehicles/c/V1/a.txt", "l"}}), caseSensitive,
       InstallError::kEntriesCollide, "Vehicles/C/V1/A.TXT", "Vehicles/c/V1/a.txt"},
      {"Unicode case on a case-blind medium",
       PythonZip({{"Vehicles/C/V1/\xC3\xA9.txt", "u", true, true},
                  {"Vehicles/C/V1/\xC3\x89.txt", "l", true, true}}),
       vehicle, InstallError::kEntriesCollide, "Vehicles/C/V1/\xC3\xA9.txt",
       "Vehicles/C/V1/\xC3\x89.txt"},
      {"Unicode case on a case-sensitive medium",
       PythonZip({{"Vehicles/C/V1/\xC3\xA9.txt", "u", true, true},
                  {"Vehicles/C/V1/\xC3\x89.txt", "l", true, true}}),
       caseSensitive, InstallError::kNone},
      {"a trailing dot", PythonZip({{"Vehicles/C/V1/a.txt", "1"}, {"Vehicles/C/V1/a.txt.", "2"}}),
       vehicle, InstallError::kEntriesCollide, "Vehicles/C/V1/a.txt", "Vehicles/C/V1/a.txt."},
      {"a trailing space", PythonZip({{"Vehicles/C/V1/a.txt", "1"}, {"Vehicles/C/V1/a.txt ", "2"}}),
       vehicle, InstallError::kEntriesCollide, "Vehicles/C/V1/a.txt", "Vehicles/C/V1/a.txt "},
      {"a folder with a trailing dot",
       PythonZip({{"Vehicles/C/V1/x", "1"}, {"Vehicles/C/V1./x", "2"}}), vehicle,
       InstallError::kEntriesCollide, "Vehicles/C/V1/x", "Vehicles/C/V1./x"},
      {"trailing dots mean nothing on a case-sensitive medium",
       PythonZip({{"Vehicles/C/V1/a.txt", "1"}, {"Vehicles/C/V1/a.txt.", "2"}}), caseSensitive,
       InstallError::kNone},
      {"the same name twice", PythonZip({{kDiag, "1"}, {kDiag, "2"}}), vehicle,
       InstallError::kEntriesCollide, kDiag, kDiag},
      {"a file where a folder is", PythonZip({{"Vehicles/C/V1", "f"}, {"Vehicles/c/v1/x", "2"}}),
       vehicle, InstallError::kEntriesCollide, "Vehicles/C/V1", "Vehicles/c/v1/x"},
      {"a folder where a file is", PythonZip({{"Vehicles/c/v1/x", "2"}, {"Vehicles/C/V1", "f"}}),
       vehicle, InstallError::kEntriesCollide, "Vehicles/c/v1/x", "Vehicles/C/V1"},
      {"names that decode alike", PythonZip({{undecodedA, "1"}, {undecodedB, "2"}}), caseSensitive,
       InstallError::kEntriesCollide, undecodedA, undecodedB},
      {"Unicode path fields keep them apart",
       PythonZip({WithExtra(undecodedA,
                            test::UnicodePathField(undecodedA, "Vehicles/Benz/V9.60/\xC3\xA4.bin")),
                  WithExtra(undecodedB, test::UnicodePathField(
                                            undecodedB, "Vehicles/Benz/V9.60/\xC3\xB6.bin"))}),
       vehicle, InstallError::kNone},
      {"a Unicode path field for another name is ignored",
       PythonZip({WithExtra(undecodedA,
                            test::UnicodePathField(undecodedA, "Vehicles/Benz/V9.60/\xC3\xA4.bin",
                                                   "another name")),
                  {undecodedB, "2"}}),
       vehicle, InstallError::kEntriesCollide, undecodedA, undecodedB},
      {"a Unicode path field is checked against the kind",
       PythonZip({WithExtra(stored, test::UnicodePathField(stored, "ZuvuvoDora/main.bin"))}),
       vehicle, InstallError::kEntryOutsideFolder, "ZuvuvoDora/main.bin"},
      {"overlapping members", overlapping, vehicle, InstallError::kOverlappingEntries, kDiag,
       "Vehicles/Benz/V9.60/b.bin"},
      {"a 1000:1 member over 1 MiB", PythonZip({Zeros("Vehicles/Benz/V9.60/bomb.bin", 64 << 20)}),
       vehicle, InstallError::kInflatedEntry, "Vehicles/Benz/V9.60/bomb.bin"},
      {"as packable, but at 1 MiB", PythonZip({Zeros("Vehicles/Benz/V9.60/small.bin", 1 << 20)}),
       vehicle, InstallError::kNone},
      {"a bomb in the device program", PythonZip({Zeros("ZuvuvoDora/bomb.bin", 16 << 20)}), device,
       InstallError::kInflatedEntry, "ZuvuvoDora/bomb.bin"},
  };
  const std::string decodedA = ToUtf8("\x81", install_detail::SystemAnsiCodePage());
  ASSERT_EQ(decodedA, ToUtf8("\x8D", install_detail::SystemAnsiCodePage()))
      << "the system code page must leave 0x81 and 0x8D undecoded";

  TempDir dir;
  for (const Case& c : cases) {
    const fs::path archive = dir.path() / "a.zip";
    WriteBytes(archive, test::HeaderBytes() + c.zip);
    EntryPlan plan;
    InstallFailure failure;
    ASSERT_TRUE(PlanEntries(archive, c.rules, plan, failure)) << c.what;
    EXPECT_EQ(failure.error, c.error) << c.what;
    EXPECT_EQ(failure.badEntry, c.badEntry) << c.what;
    EXPECT_EQ(failure.otherEntry, c.otherEntry) << c.what;
    if (c.error == InstallError::kEntryOutsideFolder) {
      EXPECT_EQ(failure.ownFolder, c.rules.ownVehicle.empty() ? "Vehicles/" : "Vehicles/BENZ/")
          << c.what;
    }
    if (c.error == InstallError::kInflatedEntry) {
      EXPECT_GT(failure.declaredBytes, 1000 * failure.storedBytes) << c.what;
    }
  }
}

TEST(PlanEntries, AddsUpTheDeclaredSizesOfTheFiles) {
  TempDir dir;
  std::string zip = PythonZip({{"Vehicles/", ""},
                               {kDiag, "diag"},
                               {"Vehicles/Benz/V9.60/a.bin", test::RandomBytes(7000, 1)}});
  ASSERT_TRUE(test::PatchCentralSize(zip, "Vehicles/Benz/V9.60/a.bin", 0xFFFFFFF0u));
  WriteBytes(dir.path() / "p.zip", zip);
  EntryPlan plan;
  InstallFailure failure;
  ASSERT_TRUE(PlanEntries(dir.path() / "p.zip", Rules(PackageKind::kVehicle), plan, failure));
  // 4 GiB declared from 7 kB stored is a bomb, not a size.
  EXPECT_EQ(failure.error, InstallError::kInflatedEntry);

  zip = PythonZip({{kDiag, "diag"}, {"Vehicles/Benz/V9.60/a.bin", test::RandomBytes(7000, 1)}});
  WriteBytes(dir.path() / "p.zip", zip);
  ASSERT_TRUE(PlanEntries(dir.path() / "p.zip", Rules(PackageKind::kVehicle), plan, failure));
  EXPECT_EQ(failure.error, InstallError::kNone);
  EXPECT_EQ(plan.declaredBytes, 7004u);
  EXPECT_EQ(plan.files, (std::vector<std::string>{kDiag, "Vehicles/Benz/V9.60/a.bin"}));
  EXPECT_FALSE(
      PlanEntries(dir.path() / "missing.zip", Rules(PackageKind::kVehicle), plan, failure));
}

// A reinstall overwrites the files of its own names: their bytes come back
// free, but never those of files reached through a link.
TEST(BytesAlreadyThere, CountsTheFilesOfThePlansNamesOnTheCardOnly) {
  TempDir dir;
  const fs::path velmora = dir.path() / "Velmora";
  WriteBytes(velmora / "Vehicles/Benz/V9.60/diag.bin", std::string(1000, 'd'));
  WriteBytes(velmora / "Vehicles/Benz/V9.60/other.bin", std::string(500, 'o'));
  WriteBytes(dir.path() / "host/V1/a.bin", std::string(7000, 'h'));
  fs::create_directory_symlink(dir.path() / "host", velmora / "Vehicles/Audi");
  fs::create_symlink(dir.path() / "host/V1/a.bin", velmora / "Vehicles/Benz/V9.60/link.bin");
  EntryPlan plan;
  plan.files = {"Vehicles/Benz/V9.60/diag.bin", "Vehicles/Benz/V9.60/new.bin",
                "Vehicles/Audi/V1/a.bin", "Vehicles/Benz/V9.60/link.bin"};
  EXPECT_EQ(BytesAlreadyThere(velmora, plan), 1000u);
  EXPECT_EQ(BytesAlreadyThere(dir.path() / "missing", plan), 0u);
}

TEST(NamesCaseBlind, AsksTheFolderItself) {
  TempDir dir;
  fs::create_directories(dir.path() / "Velmora");
  EXPECT_FALSE(NamesCaseBlind(dir.path() / "Velmora"));
  EXPECT_FALSE(NamesCaseBlind(dir.path() / "Velmora/"));
  // Two folders of either spelling are two names, not one.
  fs::create_directories(dir.path() / "vELMORA");
  EXPECT_FALSE(NamesCaseBlind(dir.path() / "Velmora"));
}

}  // namespace
}  // namespace zantor
