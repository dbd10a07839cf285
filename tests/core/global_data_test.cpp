// Start-up of the application data object, the language table, and the
// stored account against a real Secret Service.
#include "core/global_data.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "core/language_table.h"
#include "core/string_ids.h"
#include "core_fixture.h"
#include "support/medium.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"

namespace zantor::test {
namespace {

const std::string kBinFolder = std::string(ZANTOR_BIN_DIR) + "/";

TEST(LanguageTableTest, LookupAndCodePages) {
  EXPECT_EQ(LanguageTable.size(), 18u);
  EXPECT_EQ(LanguageTable[0].languageId, 2052u);
  EXPECT_STREQ(LanguageTable[17].code, "PL");
  const std::pair<uint32_t, const char*> codes[] = {
      {2052, "CN"}, {1028, "TW"}, {3076, "HK"}, {1033, "EN"}, {14337, "AE"}, {1025, "SA"},
      {1065, "FA"}, {1066, "VI"}, {1045, "PL"}, {4100, "EN"}, {2057, "EN"},  {0, "EN"},
  };
  for (const auto& [id, code] : codes) EXPECT_EQ(LookupLanguageCode(id), code) << id;
  for (const LanguageEntry& entry : LanguageTable) {
    EXPECT_EQ(entry.code[2], '\0');
    EXPECT_EQ(entry.code[3], '\0');
  }
  EXPECT_EQ(GetAnsiCodePage(2052), 936);
  EXPECT_EQ(GetAnsiCodePage(1028), 950);
  EXPECT_EQ(GetAnsiCodePage(1041), 932);
  EXPECT_EQ(GetAnsiCodePage(1049), 1251);
  EXPECT_EQ(GetAnsiCodePage(1033), 1252);
  EXPECT_EQ(GetAnsiCodePage(1065), 1256);
}

TEST(InitializeTest, WithoutAnyModuleFailsAndScansNothing) {
  TempDir media;
  Medium medium(media.path() / "card");
  medium.WriteConfig("INIT0");
  CoreServices services;  // the program folder holds no module
  services.roots = {medium.rootString()};
  WriteFile(services.account.path() / "cookie.dat", "anna\r\n");
  CGlobalData data(services.Make());
  EXPECT_FALSE(data.Initialize());
  EXPECT_TRUE(data.deviceList.empty());
  EXPECT_EQ(data.userName, "");
  EXPECT_EQ(data.languageModules.currentLanguage, 1033);
}

class InitializeWithModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kBinFolder + "english.plx")) {
      GTEST_SKIP() << "the language modules are not built";
    }
  }
};

TEST_F(InitializeWithModulesTest, LoadsTheModuleScansMediaAndLoadsTheAccount) {
  TempDir media;
  Medium second(media.path() / "sdb");
  second.WriteConfig("SECOND");
  Medium first(media.path() / "sdc");
  first.WriteConfig("FIRST");
  CoreServices services;
  services.roots = {first.rootString(), second.rootString()};
  WriteFile(services.account.path() / "cookie.dat", "anna\r\nold-form");
  Services real = services.Make();
  real.programFolder = ZANTOR_BIN_DIR;  // no final slash: the object adds it

  CGlobalData data(real);
  ASSERT_TRUE(data.Initialize());
  EXPECT_EQ(data.moduleFolder, kBinFolder);
  EXPECT_EQ(data.languageId, 1033);
  EXPECT_FALSE(data.LoadString(kStringAppTitle).empty());
  ASSERT_EQ(data.deviceList.size(), 2u);
  EXPECT_EQ(data.deviceList[0].serial, "FIRST");
  EXPECT_EQ(data.deviceSerial, "");  // nothing is selected yet
  EXPECT_TRUE(data.vehicles.empty());
  EXPECT_EQ(data.deviceLanguage, "");
  EXPECT_EQ(data.userName, "anna");
  // No secret store here: the password of the older form is dropped, the
  // file keeps the name, and the user hears so in the module's words.
  EXPECT_EQ(data.password, "");
  EXPECT_EQ(ReadFile(services.account.path() / "cookie.dat"), "anna\r\n");
  EXPECT_EQ(data.TakeAccountNotice(), data.LoadString(kStringCookiePasswordRemoved));
  EXPECT_EQ(data.TakeAccountNotice(), "");
}

// Start-up reads only the account file; the keyring is asked once, when the
// account is first needed.
TEST_F(InitializeWithModulesTest, TheKeyringIsAskedOnlyWhenThePasswordIsNeeded) {
  CoreServices services;
  auto secrets = std::make_shared<MemorySecretStore>();
  secrets->items["anna"] = "in-the-keyring-1";
  services.secrets = secrets;
  WriteFile(services.account.path() / "cookie.dat", "anna\r\n");
  Services real = services.Make();
  real.programFolder = kBinFolder;
  CGlobalData data(real);
  ASSERT_TRUE(data.Initialize());
  EXPECT_EQ(data.userName, "anna");
  EXPECT_EQ(data.password, "");
  EXPECT_EQ(secrets->lookups, 0);
  data.LookUpPassword();
  data.LookUpPassword();
  EXPECT_EQ(data.password, "in-the-keyring-1");
  EXPECT_EQ(secrets->lookups, 1);
}

TEST_F(InitializeWithModulesTest, CandidateOrder) {
  struct Case {
    LocaleLanguages languages;
    uint16_t chosen;
  };
  const Case cases[] = {
      {{1033, 2052, 2052}, 1033},
      {{1031, 2052, 1033}, 2052},  // no German module: the user language is next
      {{1031, 1036, 2052}, 2052},
      {{1031, 1036, 1040}, 1033},  // English comes last
  };
  for (const Case& c : cases) {
    CoreServices services;
    services.languages = c.languages;
    Services real = services.Make();
    real.programFolder = kBinFolder;
    CGlobalData data(real);
    ASSERT_TRUE(data.Initialize());
    EXPECT_EQ(data.languageId, c.chosen);
  }
}

TEST_F(InitializeWithModulesTest, InstalledTreeFindsModulesInItsLibFolder) {
  // prefix/bin/updatezantor with prefix/lib/updatezantor/*.plx, as installed.
  TempDir prefix;
  const std::filesystem::path lib = prefix.path() / "lib" / "updatezantor";
  std::filesystem::create_directories(lib);
  std::filesystem::create_directories(prefix.path() / "bin");
  std::filesystem::copy_file(kBinFolder + "chinese.plx", lib / "chinese.plx");
  CoreServices services;
  services.languages = {2052, 2052, 2052};
  Services real = services.Make();
  real.programFolder = (prefix.path() / "bin").string();
  {
    CGlobalData data(real);
    ASSERT_TRUE(data.Initialize());
    EXPECT_EQ(data.languageId, 2052);
    EXPECT_EQ(data.languageModules.modules.at(2052), (lib / "chinese.plx").string());
    EXPECT_EQ(data.moduleFolder, prefix.str() + "bin/");
  }
  // A module beside the program wins over the installed one.
  std::filesystem::copy_file(kBinFolder + "chinese.plx", prefix.path() / "bin" / "chinese.plx");
  CGlobalData data(real);
  ASSERT_TRUE(data.Initialize());
  EXPECT_EQ(data.languageModules.modules.at(2052), prefix.str() + "bin/chinese.plx");
}

// The account with the password in a real Secret Service (gnome-keyring on a
// private session bus).
TEST(AccountSecretServiceTest, SaveAndLoadThroughGnomeKeyring) {
  if (!PrivateSecretService::Installed()) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
  std::string why;
  ASSERT_NE(SharedSecretService(&why), nullptr) << why;

  CoreServices services;
  services.secrets = std::shared_ptr<SecretStore>(MakeLibsecretStore());
  {
    CGlobalData data(services.Make());
    data.userName = "keyring-user";
    data.password = "kept-in-the-keyring-1";
    ASSERT_TRUE(data.SaveAccount());
  }
  EXPECT_EQ(ReadFile(services.account.path() / "cookie.dat"), "keyring-user\r\n");

  CGlobalData loaded(services.Make());
  loaded.LoadAccount();
  EXPECT_EQ(loaded.userName, "keyring-user");
  EXPECT_EQ(loaded.password, "kept-in-the-keyring-1");

  // Saving again replaces the remembered password.
  loaded.password = "second-password-2";
  ASSERT_TRUE(loaded.SaveAccount());
  CGlobalData again(services.Make());
  again.LoadAccount();
  EXPECT_EQ(again.password, "second-password-2");
}

// "Remember me" against gnome-keyring: ticked keeps the password, unticked
// forgets it there and in an account file of the older form.
TEST(AccountSecretServiceTest, RememberMeKeepsAndForgetsInTheKeyring) {
  if (!PrivateSecretService::Installed()) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
  std::string why;
  ASSERT_NE(SharedSecretService(&why), nullptr) << why;
  CoreServices services;
  services.secrets = std::shared_ptr<SecretStore>(MakeLibsecretStore());
  const std::filesystem::path cookie = services.account.path() / "cookie.dat";
  {
    CGlobalData data(services.Make());
    data.userName = "remember-user";
    data.password = "kept-for-now-1";
    const RememberResult result = data.RememberAccount(true);
    EXPECT_EQ(result.outcome, RememberResult::Outcome::kRemembered) << result.detail;
    EXPECT_EQ(data.RememberNotice(result), "");
  }
  CGlobalData loaded(services.Make());
  loaded.LoadAccount();
  EXPECT_EQ(loaded.password, "kept-for-now-1");

  // An older file beside the keyring entry: unticked, both go; the name stays.
  WriteFile(cookie, "remember-user\r\nin-the-clear-2");
  const RememberResult result = loaded.RememberAccount(false);
  EXPECT_EQ(result.outcome, RememberResult::Outcome::kForgotten) << result.detail;
  EXPECT_EQ(ReadFile(cookie), "remember-user\r\n");
  EXPECT_EQ(services.secrets->Lookup("remember-user"), std::nullopt);
  CGlobalData after(services.Make());
  after.LoadAccount();
  EXPECT_EQ(after.userName, "remember-user");
  EXPECT_EQ(after.password, "");
}

// In a child process with no session bus, "Remember me" keeps the name and
// says, once, that the password was not remembered. 0 when that holds.
[[noreturn]] void RememberWithoutSecretService() {
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  CoreServices services;
  services.secrets = std::shared_ptr<SecretStore>(MakeLibsecretStore());
  CGlobalData data(services.Make());
  data.userName = "nobus";
  data.password = "never-in-the-clear-78";
  const RememberResult result = data.RememberAccount(true);
  if (result.outcome != RememberResult::Outcome::kNoSecretStore) ::_exit(1);
  if (ReadFile(services.account.path() / "cookie.dat") != "nobus\r\n") ::_exit(2);
  if (data.RememberNotice(result).find("not remembered") == std::string::npos) ::_exit(3);
  if (!data.RememberNotice(data.RememberAccount(true)).empty()) ::_exit(4);
  ::_exit(0);
}

TEST(AccountSecretServiceTest, WithoutAServiceRememberMeSaysSoOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RememberWithoutSecretService(), ::testing::ExitedWithCode(0), "");
}

// In a child process with no session bus: the name is saved, the password is
// not remembered and lands in no file. Exit code 0 when all of that holds.
[[noreturn]] void SaveWithoutSecretService() {
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "share").c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  CoreServices services;
  services.secrets = std::shared_ptr<SecretStore>(MakeLibsecretStore());
  CGlobalData data(services.Make());
  data.userName = "nobus";
  data.password = "never-in-the-clear-77";
  if (!data.SaveAccount()) ::_exit(1);
  CGlobalData loaded(services.Make());
  loaded.LoadAccount();
  if (loaded.userName != "nobus") ::_exit(2);
  if (!loaded.password.empty()) ::_exit(3);
  if (AnyFileBelowContains(home.path(), "never-in-the-clear-77") ||
      AnyFileBelowContains(services.account.path(), "never-in-the-clear-77")) {
    ::_exit(4);
  }
  ::_exit(0);
}

TEST(AccountSecretServiceTest, WithoutAServiceNothingFailsAndNothingIsInTheClear) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SaveWithoutSecretService(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zantor::test
