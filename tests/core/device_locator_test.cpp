// Finding media, reading their serial numbers, and finding a medium again.
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "support/medium.h"

namespace zantor::test {
namespace {

// Each test has its own folder for media and its own services; the account and program folders in
// the services are empty.
class DeviceLocatorTest : public ::testing::Test {
 protected:
  // A medium whose cfg.ini holds exactly `config`, listed as the only root.
  std::string SerialOf(const std::string& config) {
    // Each call writes the same card again and scans it with a new object, so nothing of the
    // previous text stays in the list.
    Medium medium(media.path() / "card");
    medium.WriteConfigText(config);
    services.roots = {medium.rootString()};
    CGlobalData data(services.Make());
    data.ScanDevices();
    EXPECT_EQ(data.deviceList.size(), 1u);
    // ASSERT cannot be used in a function that returns a value. The check above only records the
    // failure, so an empty list is handled here with a text that no case expects.
    return data.deviceList.empty() ? "<none>" : data.deviceList[0].serial;
  }

  TempDir media;
  CoreServices services;
};

// The list follows the order of the roots, not of their names: G comes before E. A root is skipped
// without an error when it has no cfg.ini, when cfg.ini is a folder, or when the root itself does
// not exist.
TEST_F(DeviceLocatorTest, ListsMediaInTheOrderOfTheScanAndSkipsDrivesWithoutConfiguration) {
  Medium g(media.path() / "G");
  g.WriteConfig("SERIAL-G");
  Medium e(media.path() / "E");
  e.WriteConfig("SERIAL-E");
  Medium emptySlot(media.path() / "F");  // a card reader slot without a device medium
  Medium folderInstead(media.path() / "D");
  std::filesystem::create_directories(folderInstead.ConfigFile());  // cfg.ini is a folder
  services.roots = {g.rootString(), emptySlot.rootString(), e.rootString(),
                    folderInstead.rootString(), (media.path() / "missing/").string()};

  CGlobalData data(services.Make());
  data.ScanDevices();
  ASSERT_EQ(data.deviceList.size(), 2u);
  EXPECT_EQ(data.deviceList[0].root, g.rootString());
  EXPECT_EQ(data.deviceList[0].serial, "SERIAL-G");
  EXPECT_EQ(data.deviceList[1].root, e.rootString());
  EXPECT_EQ(data.deviceList[1].serial, "SERIAL-E");
}

TEST_F(DeviceLocatorTest, RescanReplacesTheList) {
  Medium a(media.path() / "A");
  a.WriteConfig("FIRST");
  services.roots = {a.rootString()};
  CGlobalData data(services.Make());
  data.ScanDevices();
  ASSERT_EQ(data.deviceList.size(), 1u);

  // The root is still offered to the second scan, but without its cfg.ini it no longer counts as a
  // medium. Its serial must stop resolving too, or later reads would go to a medium that is gone.
  std::filesystem::remove(a.ConfigFile());
  data.ScanDevices();
  EXPECT_TRUE(data.deviceList.empty());
  EXPECT_EQ(data.GetDeviceRoot("FIRST"), "");
}

TEST_F(DeviceLocatorTest, RootWithoutFinalSlashIsListedWithOne) {
  Medium a(media.path() / "A");
  a.WriteConfig("S1");
  CGlobalData data(services.Make());
  // AddDevice tells by its result whether the root was listed. The root is given without a slash
  // and stored with one; the two refused paths leave no entry behind.
  EXPECT_TRUE(data.AddDevice(a.root().string()));
  EXPECT_FALSE(data.AddDevice((media.path() / "nothing").string()));
  EXPECT_FALSE(data.AddDevice(""));
  ASSERT_EQ(data.deviceList.size(), 1u);
  EXPECT_EQ(data.deviceList[0].root, a.rootString());
}

// On a file system that tells letter cases apart, opening the usual spelling would miss these
// names, so the search has to compare them without regard to case.
TEST_F(DeviceLocatorTest, FindsTheConfigurationInAnyLetterCase) {
  MediumNames names;
  names.velmora = "VELMORA";
  names.config = "Cfg.INI";
  Medium medium(media.path() / "card", names);
  medium.WriteConfig("UPPER");
  services.roots = {medium.rootString()};
  CGlobalData data(services.Make());
  data.ScanDevices();
  ASSERT_EQ(data.deviceList.size(), 1u);
  EXPECT_EQ(data.deviceList[0].serial, "UPPER");
}

struct SerialCase {
  const char* what;
  std::string config;
  std::string serial;
};

// A line counts only if it begins with exactly "SN=", in upper case and with no blank before the
// equals sign. This is stricter than the reading of language and version, which accepts other
// cases and blanks. The first such line decides, in whatever section it stands and even when
// nothing follows the equals sign. Of the rest of the line the first 12 characters are kept,
// blanks included: "ZT0123456789ABCD" gives "ZT0123456789".
TEST_F(DeviceLocatorTest, SerialLineRules) {
  // 100 KiB in one line, used once as a line to be passed over and once as a serial that must
  // still be cut to 12 characters.
  const std::string longLine(100 * 1024, 'x');
  // The NUL case passes its length, 3 + 2 + 1 + 2 + 2 = 10 bytes, so that "CD" reaches the file
  // and is seen to be dropped. In the last case the literals are split because "B1" would
  // otherwise be read as part of the hex escape; the byte C4 becomes C3 84 in UTF-8.
  const SerialCase cases[] = {
      {"plain", "[SN]\r\nSN=ZT0123456789\r\n", "ZT0123456789"},
      {"16 characters keep the first 12", "[SN]\r\nSN=ZT0123456789ABCD\r\n", "ZT0123456789"},
      {"13 characters", "SN=ZT0123456789A\r\n", "ZT0123456789"},
      {"short", "SN=AB1\r\n", "AB1"},
      {"only SN=", "[SN]\r\nSN=\r\n[CFG_INFO]\r\nlanguage=en\r\n", ""},
      {"character in front", "[SN]\r\nxSN=ZT01\r\n", ""},
      {"leading space", "[SN]\r\n SN=ZT01\r\n", ""},
      {"space before equals", "SN =ZT01\r\n", ""},
      {"lower case key", "sn=ZT01\r\n", ""},
      {"no serial line", "[CFG_INFO]\r\nlanguage=en\r\n", ""},
      {"empty file", "", ""},
      {"LF line ends", "[SN]\nSN=LF0001\n", "LF0001"},
      {"no final line end", "[SN]\r\nSN=EOF0001", "EOF0001"},
      {"nothing trimmed", "SN= AB 1 \r\n", " AB 1 "},
      {"first serial line wins", "SN=FIRST\r\nSN=SECOND\r\n", "FIRST"},
      {"bare SN= with CR LF wins", "SN=\r\nSN=SECOND\r\n", ""},
      {"bare SN= with LF wins", "SN=\nSN=SECOND\n", ""},
      {"bare SN= at the end", "[SN]\nSN=", ""},
      {"sections ignored", "[OTHER]\r\nSN=OTHER1\r\n[SN]\r\nSN=REAL\r\n", "OTHER1"},
      {"12 characters then CR LF", "SN=123456789012\r\n", "123456789012"},
      {"long line before", longLine + "\r\nSN=AFTERLONG\r\n", "AFTERLONG"},
      {"long serial line", "SN=" + longLine + "\r\n", "xxxxxxxxxxxx"},
      {"NUL ends the serial", std::string("SN=AB\0CD\r\n", 10), "AB"},
      {"ANSI byte",
       "SN=\xC4"
       "B1\r\n",
       "\xC3\x84"
       "B1"},
  };
  for (const SerialCase& c : cases) {
    EXPECT_EQ(SerialOf(c.config), c.serial) << c.what;
  }
}

// Neither another letter case, nor a shorter text, nor a trailing blank matches a serial. An empty
// result means that no medium has it.
TEST_F(DeviceLocatorTest, GetDeviceRootMatchesTheWholeSerialExactly) {
  Medium z(media.path() / "Z");
  z.WriteConfig("AB12");
  Medium y(media.path() / "Y");
  y.WriteConfig("AB12");  // same serial on a lower drive
  Medium x(media.path() / "X");
  x.WriteConfigText("[SN]\r\n");  // no serial line
  services.roots = {z.rootString(), y.rootString(), x.rootString()};
  CGlobalData data(services.Make());
  data.ScanDevices();
  ASSERT_EQ(data.deviceList.size(), 3u);

  // Two media carry this serial, and the one scanned first is returned.
  EXPECT_EQ(data.GetDeviceRoot("AB12"), z.rootString());
  EXPECT_EQ(data.GetDeviceRoot("ab12"), "");
  EXPECT_EQ(data.GetDeviceRoot("AB1"), "");
  EXPECT_EQ(data.GetDeviceRoot("AB12 "), "");
  // The empty serial finds the medium without a serial line, though it was scanned last; it does
  // not stand for the first medium or for none.
  EXPECT_EQ(data.GetDeviceRoot(""), x.rootString());
  EXPECT_EQ(data.GetDeviceRoot("GONE"), "");
}

}  // namespace
}  // namespace zantor::test
