// The locator, the configuration reader and the inventory on a real exFAT
// card image, with names in other letter cases than the code asks for.
#include "support/exfat_medium.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "support/medium.h"

namespace zantor::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Takes one card through the whole path: scan, selection by serial, inventory, configuration, and
// a second scan after it is unmounted.
TEST(ExfatMediumTest, LocatorConfigurationAndInventory) {
  ExfatMedium card;
  // Where no exFAT image can be used, the test is skipped and does not fail.
  if (!card.ok()) GTEST_SKIP() << card.skipReason();

  MediumNames names;
  names.velmora = "VELMORA";
  names.config = "CFG.INI";
  names.vehicles = "vehicles";
  names.diag = "Diag.BIN";
  names.icon = "Icon.Bmp";
  Medium medium(card.mountPoint(), names);
  // The serial has 15 characters and is listed with its first 12, EXFAT0000001; that shortened
  // form is the one to select by.
  medium.WriteConfigText(
      "[SN]\r\nSN=EXFAT0000001XYZ\r\n[cfg_info]\r\nLanguage=de\r\n[Version]\r\n"
      "sw=v04.20\r\n");
  // Four vehicles are written but three are expected: NoIcon, given an empty icon name, must not
  // be listed.
  medium.AddVehicle("Benz", "V9.00", {"en", "DE"})
      .AddVehicle("Benz", "V10.00", {"en"})
      .AddVehicle("Audi", "v1.00", {"cn"}, "icon_cn.bmp")
      .AddVehicle("Land Rover", "V2.00", {"EN"})
      .AddVehicle("NoIcon", "V1.00", {"en"}, "");
  // A version folder without the program.
  std::filesystem::create_directories(medium.VersionFolder("Benz", "V11.00"));
  WriteFile(medium.VersionFolder("Benz", "V11.00") / "cfg_fr.ini", "");

  CoreServices services;
  services.roots = {card.root()};
  CGlobalData data(services.Make());
  data.ScanDevices();
  ASSERT_EQ(data.deviceList.size(), 1u);
  EXPECT_EQ(data.deviceList[0].root, card.root());
  EXPECT_EQ(data.deviceList[0].serial, "EXFAT0000001");

  data.deviceSerial = "EXFAT0000001";
  data.RefreshInventory(data.deviceSerial);
  data.ReadDeviceConfig();
  EXPECT_EQ(data.deviceLanguage, "DE");
  EXPECT_EQ(data.deviceVersion, "V04.20");

  ASSERT_EQ(data.vehicles.size(), 3u);
  // Vehicle names come out in lower case and in alphabetical order, whatever the order of writing.
  // Version names keep their spelling, as "v1.00" shows, and languages are in upper case.
  EXPECT_EQ(data.vehicles[0].name, "audi");
  EXPECT_THAT(data.vehicles[0].versions, ElementsAre(Pair("v1.00", ElementsAre("CN"))));
  EXPECT_EQ(data.vehicles[1].name, "benz");
  // EN belongs to both V9.00 and V10.00 and is paired with V9.00, which is the greater of the two
  // when compared as text.
  EXPECT_THAT(data.vehicles[1].languages, ElementsAre(Pair("DE", "V9.00"), Pair("EN", "V9.00")));
  // Two versions and not three: V11.00 has a language file but no program, so it does not count.
  ASSERT_EQ(data.vehicles[1].versions.size(), 2u);
  EXPECT_THAT(data.vehicles[1].versions.at("V9.00"), UnorderedElementsAre("EN", "DE"));
  EXPECT_EQ(data.vehicles[2].name, "land rover");

  EXPECT_TRUE(card.Unmount());
  // The mount point no longer shows a cfg.ini, so the same root now yields no medium.
  data.ScanDevices();
  EXPECT_TRUE(data.deviceList.empty());
}

}  // namespace
}  // namespace zantor::test
