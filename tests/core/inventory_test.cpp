// The installed inventory: which vehicles, versions and languages a medium holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "support/medium.h"

namespace zantor::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Each test starts with a medium in the folder card inside a temporary directory, already carrying
// the config of serial INV1. A test puts its vehicles on the disk first and calls Refresh or Names
// afterwards, because the inventory is taken from what lies there at that moment.
class InventoryTest : public ::testing::Test {
 protected:
  InventoryTest() : medium(media.path() / "card") { medium.WriteConfig("INV1"); }

  // Scans the medium and refreshes the inventory of its serial.
  const std::vector<VehicleInfo>& Refresh() {
    // Roots and services are passed on at every call, so whatever a test sets in services
    // beforehand, such as the languages, takes effect in the object built next.
    services.roots = {medium.rootString()};
    // The former object is destroyed here, so a reference returned by an earlier Refresh must not
    // be used after calling it again.
    data = std::make_unique<CGlobalData>(services.Make());
    data->ScanDevices();
    data->RefreshInventory("INV1");
    return data->vehicles;
  }

  std::vector<std::string> Names() {
    std::vector<std::string> names;
    // The loop runs over the list inside data, which outlives this call; tests can therefore look
    // at data->vehicles after Names returns.
    for (const VehicleInfo& vehicle : Refresh()) names.push_back(vehicle.name);
    return names;
  }

  // The order of declaration matters: the constructor builds medium from media.path(), so media
  // has to exist first.
  TempDir media;
  Medium medium;
  CoreServices services;
  std::unique_ptr<CGlobalData> data;
};

TEST_F(InventoryTest, VehiclesVersionsAndLanguages) {
  medium.AddVehicle("Benz", "V10.00", {"en", "de"})
      .AddVehicle("Benz", "V11.00", {"en"})
      .AddVehicle("Audi", "V01.00", {"cn"});
  const auto& vehicles = Refresh();
  ASSERT_EQ(vehicles.size(), 2u);
  // Audi was added last yet comes first, and its name is in lower case.
  EXPECT_EQ(vehicles[0].name, "audi");
  EXPECT_THAT(vehicles[0].languages, ElementsAre(Pair("CN", "V01.00")));
  EXPECT_THAT(vehicles[0].versions, ElementsAre(Pair("V01.00", ElementsAre("CN"))));
  EXPECT_EQ(vehicles[1].name, "benz");
  // The map gives each language its highest version: EN lies in V10.00 and V11.00 and gets V11.00,
  // while DE lies only in V10.00.
  EXPECT_THAT(vehicles[1].languages, ElementsAre(Pair("DE", "V10.00"), Pair("EN", "V11.00")));
  ASSERT_EQ(vehicles[1].versions.size(), 2u);
  EXPECT_THAT(vehicles[1].versions.at("V10.00"), UnorderedElementsAre("EN", "DE"));
  EXPECT_THAT(vehicles[1].versions.at("V11.00"), ElementsAre("EN"));
}

TEST_F(InventoryTest, WhatMakesAVehicleAndAVersion) {
  // ICON_CN.BMP and icon.bmp both count as an icon. A missing icon, or a folder called ICON.BMP,
  // keeps the vehicle out of the list.
  medium.AddVehicle("IconCn", "V1.00", {"en"}, "ICON_CN.BMP");
  medium.AddVehicle("LowerIcon", "V1.00", {"en"}, "icon.bmp");
  medium.AddVehicle("NoIcon", "V1.00", {"en"}, "");
  medium.AddVehicle("IconFolder", "V1.00", {"en"}, "");
  std::filesystem::create_directories(medium.VehicleFolder("IconFolder") / "ICON.BMP");
  // Its only version folder lacks diag.bin.
  medium.AddVehicle("NoDiag", "V1.00", {"en"});
  std::filesystem::remove(medium.VersionFolder("NoDiag", "V1.00") / "diag.bin");
  // An icon but no version folder at all.
  WriteFile(medium.VehicleFolder("Empty") / "ICON.BMP", "BM");
  // A version folder with diag.bin but no ini file.
  medium.AddVehicle("NoLanguage", "V1.00", {});
  // DIAG.BIN in capitals counts; the folder without it is left out.
  medium.AddVehicle("UpperDiag", "V2.00", {"en"});
  std::filesystem::rename(medium.VersionFolder("UpperDiag", "V2.00") / "diag.bin",
                          medium.VersionFolder("UpperDiag", "V2.00") / "DIAG.BIN");
  // V3.00 gets a language file but no program, so the vehicle stays listed through V2.00 alone.
  std::filesystem::create_directories(medium.VersionFolder("UpperDiag", "V3.00"));
  WriteFile(medium.VersionFolder("UpperDiag", "V3.00") / "cfg_en.ini", "");
  // A folder named diag.bin is not the program.
  std::filesystem::create_directories(medium.VersionFolder("DiagFolder", "V1.00") / "diag.bin");
  // The icon and the language file are in place, which leaves the folder diag.bin as the only
  // reason for this vehicle to drop out.
  WriteFile(medium.VehicleFolder("DiagFolder") / "ICON.BMP", "BM");
  WriteFile(medium.VersionFolder("DiagFolder", "V1.00") / "cfg_en.ini", "");
  // A plain file among the vehicle folders.
  WriteFile(medium.VehiclesFolder() / "README.TXT", "x");

  // Names has to run before the next line, since it creates data. Index 2 there is upperdiag in
  // this order.
  EXPECT_THAT(Names(), ElementsAre("iconcn", "lowericon", "upperdiag"));
  EXPECT_THAT(data->vehicles[2].versions, ElementsAre(Pair("V2.00", ElementsAre("EN"))));
}

TEST_F(InventoryTest, HighestVersionComparesAsText) {
  medium.AddVehicle("Bmw", "V9.00", {"en"}).AddVehicle("Bmw", "V10.00", {"en", "de"});
  const auto& vehicles = Refresh();
  ASSERT_EQ(vehicles.size(), 1u);
  // The texts already differ at the second character, where '9' is above '1', so EN gets V9.00. DE
  // exists only in V10.00.
  EXPECT_THAT(vehicles[0].languages, ElementsAre(Pair("DE", "V10.00"), Pair("EN", "V9.00")));
}

TEST_F(InventoryTest, VersionComparisonIgnoresLetterCase) {
  // By bytes "v1.00" would be above "V2.00".
  medium.AddVehicle("Ford", "v1.00", {"en"}).AddVehicle("Ford", "V2.00", {"en"});
  // Folding to capitals would give the other result: 'A' (0x41) is below '_' (0x5F), and V_1 would
  // win.
  medium.AddVehicle("Opel", "V_1", {"en"}).AddVehicle("Opel", "Va", {"en"});
  const auto& vehicles = Refresh();
  ASSERT_EQ(vehicles.size(), 2u);
  EXPECT_THAT(vehicles[0].languages, ElementsAre(Pair("EN", "V2.00")));
  // Letters fold to lower case: 'a' (0x61) is above '_' (0x5F).
  EXPECT_THAT(vehicles[1].languages, ElementsAre(Pair("EN", "Va")));
}

TEST_F(InventoryTest, LowerCaseVersionFoldersKeepTheirCase) {
  // Folding serves only the comparison. The stored version keeps the spelling of its folder,
  // unlike the vehicle name, which is lowered.
  medium.AddVehicle("Seat", "v3.00", {"en"});
  const auto& vehicles = Refresh();
  ASSERT_EQ(vehicles.size(), 1u);
  EXPECT_THAT(vehicles[0].versions, ElementsAre(Pair("v3.00", ElementsAre("EN"))));
  EXPECT_THAT(vehicles[0].languages, ElementsAre(Pair("EN", "v3.00")));
}

TEST_F(InventoryTest, LanguageFileRules) {
  medium.AddVehicle("Kia", "V1.00", {});
  const std::filesystem::path folder = medium.VersionFolder("Kia", "V1.00");
  // A language file needs the extension .ini in any letter case and a name that does not start
  // with a dot. The language is the last two characters before the extension, in capitals:
  // x.y.ru.ini gives RU, and a.ini has just one character and gives A.
  for (const char* name : {"cfg_en.ini", "other_en.ini", "cfg_de.INI", "a.ini", ".ini",
                           ".cfg_fr.ini", "cfg_it.ini.bak", "cfg_es.in", "readme.txt",
                           "noextension", "cfg_pl.", "x.y.ru.ini", "ini"}) {
    WriteFile(folder / name, "");
  }
  std::filesystem::create_directories(folder / "cfg_nl.ini");  // a folder, not a file
  const auto& vehicles = Refresh();
  ASSERT_EQ(vehicles.size(), 1u);
  // EN appears twice because cfg_en.ini and other_en.ini each add an entry to the version. The
  // languages map below has one key per language and so holds EN once.
  EXPECT_THAT(vehicles[0].versions.at("V1.00"), UnorderedElementsAre("EN", "EN", "DE", "A", "RU"));
  EXPECT_THAT(vehicles[0].languages, ElementsAre(Pair("A", "V1.00"), Pair("DE", "V1.00"),
                                                 Pair("EN", "V1.00"), Pair("RU", "V1.00")));
}

TEST_F(InventoryTest, NonAsciiLanguageFileTakesTheLastTwoCharacters) {
  medium.AddVehicle("Byd", "V1.00", {"\xE4\xB8\xAD\xE6\x96\x87"});  // cfg_中文.ini
  const auto& vehicles = Refresh();
  ASSERT_EQ(vehicles.size(), 1u);
  // The two characters take six bytes in UTF-8. Counting bytes instead of characters would leave
  // only a fragment of the second one.
  EXPECT_THAT(vehicles[0].versions.at("V1.00"), ElementsAre("\xE4\xB8\xAD\xE6\x96\x87"));
}

TEST_F(InventoryTest, SortedByLowerCaseName) {
  medium.AddVehicle("bmw", "V1", {"en"})
      .AddVehicle("Benz", "V1", {"en"})
      .AddVehicle("AUDI", "V1", {"en"});
  medium.AddVehicle("_Test", "V1", {"en"}).AddVehicle("Zotye", "V1", {"en"});
  // '_' (0x5F) is below 'a' (0x61) but above 'Z' (0x5A), so _test comes first only when names are
  // compared in lower case.
  EXPECT_THAT(Names(), ElementsAre("_test", "audi", "benz", "bmw", "zotye"));
}

// The names are split into two literals because a hex escape swallows every hex digit after it:
// the 'a' of "acht" would become part of \xBF.
TEST_F(InventoryTest, SortUsesTheBytesOfTheAnsiCodePage) {
  // In code page 1252 the euro sign is 0x80 and y with diaeresis 0xFF; their
  // UTF-8 forms order the other way round.
  medium
      .AddVehicle(
          "\xC3\xBF"
          "acht",
          "V1", {"en"})
      .AddVehicle(
          "\xE2\x82\xAC"
          "uro",
          "V1", {"en"});
  // Compared as UTF-8, 0xC3 would come before 0xE2 and reverse this order.
  EXPECT_THAT(Names(), ElementsAre("\xE2\x82\xAC"
                                   "uro",
                                   "\xC3\xBF"
                                   "acht"));
}

TEST_F(InventoryTest, SortUsesCodePage936ForChinese) {
  // Audi, BMW and Benz in Chinese: code page 936 orders them by reading,
  // code points would put Benz first.
  const std::string audi = "\xE5\xA5\xA5\xE8\xBF\xAA";  // 奥迪
  const std::string bmw = "\xE5\xAE\x9D\xE9\xA9\xAC";   // 宝马
  // In code page 936 the first characters are B0C2 for Audi, B1A6 for BMW and B1BC for Benz. Their
  // code points are U+5965, U+5B9D and U+5954.
  const std::string benz = "\xE5\xA5\x94\xE9\xA9\xB0";  // 奔驰
  medium.AddVehicle(benz, "V1", {"cn"})
      .AddVehicle(bmw, "V1", {"cn"})
      .AddVehicle(audi, "V1", {"cn"});
  // This must precede Names, which hands the services to a new CGlobalData.
  services.languages = {2052, 2052, 2052};
  EXPECT_THAT(Names(), ElementsAre(audi, bmw, benz));
}

TEST_F(InventoryTest, OddVehicleFolderNames) {
  // 250 bytes stay just under the 255 that common Linux file systems allow for one name.
  const std::string longName(250, 'L');
  medium.AddVehicle("Land Rover", "V1.00", {"en"})
      .AddVehicle("Mercedes.Benz", "V2.00.beta", {"de"})
      .AddVehicle("Citro\xC3\xABn", "V1", {"fr"})
      .AddVehicle(longName, "V1", {"en"})
      .AddVehicle(" space", "V1", {"en"})
      .AddVehicle("...", "V1", {"en"});
  // Space (0x20) and '.' (0x2E) sort ahead of the letters. Three dots form an ordinary name, as
  // only "." and ".." are special.
  EXPECT_THAT(Names(), ElementsAre(" space", "...", "citro\xC3\xABn", "land rover",
                                   std::string(250, 'l'), "mercedes.benz"));
  EXPECT_THAT(data->vehicles[5].versions, ElementsAre(Pair("V2.00.beta", ElementsAre("DE"))));
}

TEST_F(InventoryTest, VehiclesFolderInOtherLetterCases) {
  // A local object is used because Refresh is tied to the fixture's own medium and to INV1.
  MediumNames names;
  names.velmora = "velmora";
  names.vehicles = "VEHICLES";
  Medium other(media.path() / "other", names);
  other.WriteConfig("INV2").AddVehicle("Benz", "V1", {"en"});
  services.roots = {other.rootString()};
  CGlobalData card(services.Make());
  card.ScanDevices();
  card.RefreshInventory("INV2");
  ASSERT_EQ(card.vehicles.size(), 1u);
  EXPECT_EQ(card.vehicles[0].name, "benz");
}

TEST_F(InventoryTest, EmptyCasesAndRefreshReplacesTheContent) {
  EXPECT_TRUE(Refresh().empty());  // no Vehicles folder
  std::filesystem::create_directories(medium.VehiclesFolder());
  EXPECT_TRUE(Refresh().empty());  // an empty Vehicles folder

  medium.AddVehicle("Benz", "V1", {"en"});
  ASSERT_EQ(Refresh().size(), 1u);
  // A serial that was not found empties the list instead of leaving the previous vehicles in it.
  data->RefreshInventory("NOT-LISTED");
  EXPECT_TRUE(data->vehicles.empty());
  data->RefreshInventory("INV1");
  // The second refresh must replace the first; if it appended, the size would be 2.
  data->RefreshInventory("INV1");
  EXPECT_EQ(data->vehicles.size(), 1u);
}

TEST_F(InventoryTest, InterruptedInstallationsAreNotListedAndAreKeptForTheCallers) {
  medium.AddVehicle("Benz", "V10.00", {"en", "de"})
      .AddVehicle("Benz", "V11.00", {"en"})
      .AddVehicle("Audi", "v01.00", {"cn"})
      .AddVehicle("Bmw", "V2", {"en"});
  // An entry hides the whole version it names, not just its language, and vehicle and version
  // match in any letter case.
  const std::vector<JournalEntry> cut = {
      {"benz", "V11.00", "EN", "2026-12-15T10:00:00Z"},
      // The medium's folder is spelt in another case; its only language goes.
      {"audi", "V01.00", "CN", "2026-12-15T11:00:00Z"},
      // Named but not on the medium, and the device program: nothing to hide.
      {"opel", "V1", "EN", "2026-12-15T12:00:00Z"},
      {"ZuvuvoDora_V03", "", "EN", "2026-12-15T12:30:00Z", true},
      // A DE install cut inside the EN version: they share diag.bin, so EN goes too.
      {"bmw", "V2", "DE", "2026-12-15T13:00:00Z"},
  };
  for (const JournalEntry& entry : cut) ASSERT_TRUE(AddJournalEntry(medium.root(), entry));

  const auto& vehicles = Refresh();
  ASSERT_EQ(vehicles.size(), 1u);
  EXPECT_EQ(vehicles[0].name, "benz");
  // EN falls back to the version that is complete.
  EXPECT_THAT(vehicles[0].languages, ElementsAre(Pair("DE", "V10.00"), Pair("EN", "V10.00")));
  EXPECT_THAT(vehicles[0].versions, ElementsAre(Pair("V10.00", UnorderedElementsAre("EN", "DE"))));
  EXPECT_EQ(data->journal.state, JournalState::kRead);
  // All entries are kept in their order, including those that hid nothing, so that callers can act
  // on them.
  EXPECT_EQ(data->journal.entries, cut);
  EXPECT_TRUE(data->journal.NamesDeviceProgram());
}

TEST_F(InventoryTest, ADamagedJournalLineHidesTheVersionItSeemsToName) {
  medium.AddVehicle("Benz", "V10.00", {"en"}).AddVehicle("Audi", "V1", {"de"});
  Journal journal;
  journal.state = JournalState::kRead;
  journal.entries = {{"benz", "V10.00", "FR", "2026-12-15T10:00:00Z"}};
  std::string text = FormatJournal(journal);
  // Both copies hit: nothing to mend it from.
  text[text.find("\tFR\t") + 1] = 'Q';
  text[text.find("\tFR\t") + 1] = 'Q';
  WriteFile(JournalPath(medium.root()), text);
  const auto& vehicles = Refresh();
  ASSERT_EQ(vehicles.size(), 1u);
  EXPECT_EQ(vehicles[0].name, "audi");
  // The rest of the card cannot be trusted either.
  EXPECT_TRUE(vehicles[0].unverified);
  EXPECT_EQ(data->journal.damaged.size(), 2u);
}

TEST_F(InventoryTest, AnUnreadableJournalIsReportedAndLeavesEveryVersionUnverified) {
  medium.AddVehicle("Benz", "V10.00", {"en"});
  WriteFile(JournalPath(medium.root()), "not a journal");
  ASSERT_EQ(Refresh().size(), 1u);
  EXPECT_TRUE(data->vehicles[0].unverified);
  EXPECT_EQ(data->journal.state, JournalState::kUnreadable);
  EXPECT_NE(data->journal.error.find("bad header"), std::string::npos) << data->journal.error;

  // The state of the medium refreshed before never stays behind.
  data->RefreshInventory("NO SUCH SERIAL");
  EXPECT_EQ(data->journal.state, JournalState::kAbsent);
}

}  // namespace
}  // namespace zantor::test
