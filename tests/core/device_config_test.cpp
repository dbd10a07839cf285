// Reading the device program's language and version from Velmora/cfg.ini.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core_fixture.h"
#include "platform/ini_profile.h"
#include "support/medium.h"
#include "support/utf16_text.h"

namespace zantor::test {
namespace {

struct ConfigCase {
  const char* what;
  std::string config;
  std::string language;
  std::string version;
};

// Values are returned in upper case, and section and key names match in any letter case. A
// missing, empty or blank value gives the default, CN or V01.00, each on its own: a file with a
// language but no version keeps the language.
TEST(DeviceConfigTest, ValuesDefaultsAndLetterCase) {
  // One matching pair of quotes, single or double, is taken off. A lone quote stays part of the
  // value, so "en with just the opening quote becomes "EN. The byte B2 is read in the ANSI code
  // page and comes out as C2 B2.
  const ConfigCase cases[] = {
      {"plain", "[CFG_INFO]\r\nlanguage=EN\r\n[VERSION]\r\nSW=V02.10\r\n", "EN", "V02.10"},
      {"lower case values", "[CFG_INFO]\r\nlanguage=en\r\n[VERSION]\r\nSW=v02.10\r\n", "EN",
       "V02.10"},
      {"empty language", "[CFG_INFO]\r\nlanguage=\r\n[VERSION]\r\nSW=V03.00\r\n", "CN", "V03.00"},
      {"blank language", "[CFG_INFO]\r\nlanguage=   \r\n", "CN", "V01.00"},
      {"no VERSION section", "[CFG_INFO]\r\nlanguage=de\r\n", "DE", "V01.00"},
      {"empty version", "[CFG_INFO]\r\nlanguage=de\r\n[VERSION]\r\nSW=\r\n", "DE", "V01.00"},
      {"names in other cases", "[cfg_info]\r\nLANGUAGE=fr\r\n[Version]\r\nsw=v1.2\r\n", "FR",
       "V1.2"},
      {"spaces around", "[CFG_INFO]\r\n  language = it  \r\n", "IT", "V01.00"},
      {"LF only, no final newline", "[VERSION]\nSW=v9\n[CFG_INFO]\nlanguage=ru", "RU", "V9"},
      {"key in another section", "[SN]\r\nlanguage=en\r\nSW=V5\r\n", "CN", "V01.00"},
      {"empty file", "", "CN", "V01.00"},
      {"ANSI byte", "[VERSION]\r\nSW=v1\xB2\r\n", "CN", "V1\xC2\xB2"},
      {"quoted values", "[CFG_INFO]\r\nlanguage=\"en\"\r\n[VERSION]\r\nSW='v02.10'\r\n", "EN",
       "V02.10"},
      {"unmatched quote kept", "[CFG_INFO]\r\nlanguage=\"en\r\n", "\"EN", "V01.00"},
  };
  for (const ConfigCase& c : cases) {
    TempDir media;
    Medium medium(media.path() / "card");
    // The serial section in front of each text lets the medium be selected as CFG1.
    medium.WriteConfigText("[SN]\r\nSN=CFG1\r\n" + c.config);
    CoreServices services;
    services.roots = {medium.rootString()};
    CGlobalData data(services.Make());
    data.ScanDevices();
    // The medium is looked up by this serial in the scanned list, so both the scan and the serial
    // must come before the read.
    data.deviceSerial = "CFG1";
    data.ReadDeviceConfig();
    EXPECT_EQ(data.deviceLanguage, c.language) << c.what;
    EXPECT_EQ(data.deviceVersion, c.version) << c.what;
  }
}

// A configuration file is a few hundred bytes: a huge one is read only up to
// the bound (once it took seconds and its whole size in memory), so what lies
// behind it is not found.
TEST(DeviceConfigTest, OnlyTheFirstMebibyteOfTheFileIsRead) {
  // Comment lines of 1004 bytes are added until the text is longer than the bound, so whatever
  // follows the filler lies wholly behind it.
  std::string filler;
  while (filler.size() <= kProfileFileMax) filler += "; " + std::string(1000, 'x') + "\r\n";
  struct Case {
    const char* what;
    std::string config;
    std::string serial;
    std::string language;
    std::string version;
  };
  // In the first case the serial and version stand before the filler and are found, while the
  // language behind it falls back to CN. In the second even the serial is out of reach, but the
  // medium is still listed, with an empty serial. In the third the bound falls inside the value,
  // which is then cut again to kProfileValueMax characters.
  const Case cases[] = {
      {"keys before the bound",
       "[SN]\r\nSN=BIG1\r\n[VERSION]\r\nSW=V02.00\r\n" + filler + "[CFG_INFO]\r\nlanguage=de\r\n",
       "BIG1", "CN", "V02.00"},
      {"serial line behind the bound", filler + "[SN]\r\nSN=LATE\r\n", "", "CN", "V01.00"},
      {"huge value", "[CFG_INFO]\r\nlanguage=" + std::string(3 * kProfileFileMax, 'e') + "\r\n", "",
       std::string(kProfileValueMax, 'E'), "V01.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir media;
    Medium medium(media.path() / "card");
    medium.WriteConfigText(c.config);
    CoreServices services;
    services.roots = {medium.rootString()};
    CGlobalData data(services.Make());
    data.ScanDevices();
    // Stops here when the list is empty, because the next line takes its first entry.
    ASSERT_EQ(data.deviceList.size(), 1u);
    EXPECT_EQ(data.deviceList[0].serial, c.serial);
    // Where the expected serial is empty, this selects the medium that was listed without one.
    data.deviceSerial = c.serial;
    data.ReadDeviceConfig();
    EXPECT_EQ(data.deviceLanguage, c.language);
    EXPECT_EQ(data.deviceVersion, c.version);
  }
}

// A cfg.ini saved in UTF-16LE reads as the same text as its 8-bit form. The
// locator finds no "SN=" line in it, so the medium is listed without serial.
TEST(DeviceConfigTest, Utf16FileReadsAsTheAnsiFile) {
  // The 8-bit text has no serial line either, so both forms are read through the empty serial. The
  // byte B2 and the UTF-16 character 00B2 must end as the same UTF-8 bytes.
  for (const std::string& config :
       {std::string("[CFG_INFO]\r\nlanguage=de\r\n[VERSION]\r\nSW=v1\xB2\r\n"),
        Utf16LeText(u"[CFG_INFO]\r\nlanguage=de\r\n[VERSION]\r\nSW=v1\u00B2\r\n")}) {
    TempDir media;
    Medium medium(media.path() / "card");
    medium.WriteConfigText(config);
    CoreServices services;
    services.roots = {medium.rootString()};
    CGlobalData data(services.Make());
    data.ScanDevices();
    ASSERT_EQ(data.deviceList.size(), 1u);
    data.ReadDeviceConfig();
    EXPECT_EQ(data.deviceLanguage, "DE");
    EXPECT_EQ(data.deviceVersion, "V1\xC2\xB2");
  }
}

// An empty serial is looked up like another one: it matches a medium without a serial line and
// does not mean that nothing is selected.
TEST(DeviceConfigTest, EmptySerialReadsTheMediumListedWithoutSerial) {
  TempDir media;
  Medium medium(media.path() / "card");
  medium.WriteConfigText("[CFG_INFO]\r\nlanguage=es\r\n[VERSION]\r\nSW=V07.00\r\n");
  CoreServices services;
  services.roots = {medium.rootString()};
  CGlobalData data(services.Make());
  data.ScanDevices();
  ASSERT_EQ(data.deviceList.size(), 1u);
  data.ReadDeviceConfig();  // deviceSerial is empty after construction
  EXPECT_EQ(data.deviceLanguage, "ES");
  EXPECT_EQ(data.deviceVersion, "V07.00");
}

TEST(DeviceConfigTest, UnknownSerialGivesDefaultsEvenWithAConfigInTheWorkingDirectory) {
  // A medium-like tree in the working directory must not be read for a
  // serial that no medium has.
  TempDir cwd;
  // The working directory itself is the root of this medium. The root found for an unknown serial
  // is empty, so a path built from it would be relative and would reach exactly these files.
  Medium here(cwd.path());
  here.WriteConfig("HERE", "de", "V09.09").AddVehicle("Benz", "V1.00", {"en"});
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(cwd.path().c_str()), 0);

  CoreServices services;
  CGlobalData data(services.Make());
  data.ScanDevices();
  data.deviceSerial = "HERE";
  // Old values are set first to show that the read replaces them with the defaults and does not
  // just leave them alone.
  data.deviceLanguage = "XX";
  data.deviceVersion = "stale";
  data.ReadDeviceConfig();
  data.RefreshInventory("HERE");
  // The working directory belongs to the whole process, so it is put back before the checks;
  // nothing since the change returns early.
  EXPECT_EQ(chdir(previous), 0);
  EXPECT_EQ(data.deviceLanguage, "CN");
  EXPECT_EQ(data.deviceVersion, "V01.00");
  EXPECT_TRUE(data.vehicles.empty());
}

TEST(DeviceConfigTest, ConfigurationRemovedAfterTheScanGivesDefaults) {
  TempDir media;
  Medium medium(media.path() / "card");
  medium.WriteConfig("GONE1", "en", "V02.00");
  CoreServices services;
  services.roots = {medium.rootString()};
  CGlobalData data(services.Make());
  data.ScanDevices();
  data.deviceSerial = "GONE1";
  // The list still holds the medium and its root, so the serial is found and only the file is
  // missing. That must give the defaults, not an error or old values.
  std::filesystem::remove(medium.ConfigFile());
  data.ReadDeviceConfig();
  EXPECT_EQ(data.deviceLanguage, "CN");
  EXPECT_EQ(data.deviceVersion, "V01.00");
}

}  // namespace
}  // namespace zantor::test
