// The stored account: user name in cookie.dat, password in the secret store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core_fixture.h"

namespace zantor::test {
namespace {

// Every test starts with its own account folder and a store that knows one password, for "anna".
// The fixture keeps its own pointer to the store it hands to the services, so a test can read or
// change items, stores and failure behind the back of the object under test.
class AccountTest : public ::testing::Test {
 protected:
  AccountTest() : store(std::make_shared<MemorySecretStore>()) {
    services.secrets = store;
    store->items["anna"] = "remembered";
  }

  std::filesystem::path CookieFile() const { return services.account.path() / "cookie.dat"; }

  // Builds a new object on each call, so what it holds comes from cookie.dat and the store and not
  // from an earlier save in memory. Make runs here too, so changes a test made to services before
  // the call take effect.
  std::unique_ptr<CGlobalData> Load() {
    auto data = std::make_unique<CGlobalData>(services.Make());
    data->LoadAccount();
    return data;
  }

  CoreServices services;
  std::shared_ptr<MemorySecretStore> store;
};

// The file is given in the bytes of the ANSI code page, while the expected name and password are
// UTF-8.
struct LoadCase {
  const char* what;
  std::string file;
  std::string userName;
  std::string password;
};

TEST_F(AccountTest, LoadRules) {
  const LoadCase cases[] = {
      {"name only, no CR LF", "anna", "", ""},
      {"LF only", "anna\nsecret", "", ""},
      {"name and CR LF", "anna\r\n", "anna", "remembered"},
      {"name the store does not know", "bert\r\n", "bert", ""},
      {"older form", "anna\r\nsecret1", "anna", "secret1"},
      {"older form with final CR LF", "anna\r\nsecret1\r\n", "anna", "secret1\r\n"},
      {"CR LF pairs inside the password", "anna\r\nab\r\ncd", "anna", "ab\r\ncd"},
      {"only CR LF", "\r\n", "", ""},
      {"empty file", "", "", ""},
      {"NUL ends the text", std::string("anna\r\n\0junk", 11), "anna", "remembered"},
      {"ANSI name", "J\xF6rg\r\n", "J\xC3\xB6rg", ""},
      // 20 + 2 + 30 bytes: the password is cut after the 48th byte.
      {"longer than 48 bytes", std::string(20, 'n') + "\r\n" + std::string(26, 'p') + "XXXX",
       std::string(20, 'n'), std::string(26, 'p')},
  };
  for (const LoadCase& c : cases) {
    store->items = {{"anna", "remembered"}};
    WriteFile(CookieFile(), c.file);
    auto data = Load();
    EXPECT_EQ(data->userName, c.userName) << c.what;
    EXPECT_EQ(data->password, c.password) << c.what;
  }
}

TEST_F(AccountTest, MissingOrUnreadableFileLoadsNothing) {
  EXPECT_EQ(Load()->userName, "");
  // A folder under the file's name exists but cannot be read as a file, whoever runs the test. The
  // store still knows "anna", yet without a name no password may appear.
  std::filesystem::create_directory(CookieFile());
  auto data = Load();
  EXPECT_EQ(data->userName, "");
  EXPECT_EQ(data->password, "");
}

TEST_F(AccountTest, NoSecretStoreLeavesThePasswordEmpty) {
  // A null store is an accepted setting: the name loads as usual and the password stays empty.
  services.secrets = nullptr;
  WriteFile(CookieFile(), "anna\r\n");
  auto data = Load();
  EXPECT_EQ(data->userName, "anna");
  EXPECT_EQ(data->password, "");
}

TEST_F(AccountTest, NameInCodePage936) {
  // Language 2052 selects code page 936, in which these four bytes are two characters; in UTF-8
  // they take three bytes each.
  services.languages = {2052, 2052, 2052};
  WriteFile(CookieFile(), "\xD5\xC5\xC8\xFD\r\n");
  EXPECT_EQ(Load()->userName, "\xE5\xBC\xA0\xE4\xB8\x89");  // 张三
}

// Saving splits the account: the name goes to the file and the password to the store. The load at
// the end can get the password from the store alone, since the file no longer holds one.
TEST_F(AccountTest, SaveWritesTheNameOnlyAndStoresThePassword) {
  WriteFile(CookieFile(), "old\r\noldpassword");  // the older form is replaced
  CGlobalData data(services.Make());
  data.userName = "carla";
  data.password = "s3cret-pass";
  ASSERT_TRUE(data.SaveAccount());
  EXPECT_EQ(ReadFile(CookieFile()), "carla\r\n");
  EXPECT_EQ(store->items["carla"], "s3cret-pass");
  // Looks through all files of the folder and not just cookie.dat, so a temporary file left behind
  // with the password would be found too.
  for (const auto& entry : std::filesystem::directory_iterator(services.account.path())) {
    EXPECT_EQ(ReadFile(entry.path()).find("s3cret-pass"), std::string::npos) << entry.path();
  }

  auto loaded = Load();
  EXPECT_EQ(loaded->userName, "carla");
  EXPECT_EQ(loaded->password, "s3cret-pass");
}

TEST_F(AccountTest, SaveWithoutSecretStoreWritesNoPasswordAnywhere) {
  services.secrets = nullptr;
  CGlobalData data(services.Make());
  data.userName = "dora";
  data.password = "topsecret9";
  // The save succeeds although the password is kept nowhere: without a store, the result speaks
  // for the name file.
  ASSERT_TRUE(data.SaveAccount());
  EXPECT_EQ(ReadFile(CookieFile()), "dora\r\n");
  auto loaded = Load();
  EXPECT_EQ(loaded->userName, "dora");
  EXPECT_EQ(loaded->password, "");
}

struct SaveCase {
  const char* what;
  LocaleLanguages languages;
  std::string userName;
  // What SaveAccount returns; it also decides whether the store is expected to be called once or
  // not at all.
  bool saved;
  std::string fileAfter;  // bytes of cookie.dat after the save
};

// A name is refused when the loader would not give it back. Name and CR LF must fit in 48 bytes of
// the ANSI code page: 46 + 2 = 48 fits and 47 + 2 = 49 does not; 23 two-byte characters fit and 24
// do not. The 80 UTF-8 bytes of the 40 accented letters count as 40. A CR LF inside would load
// "cd" as the password, and a NUL would cut the text before its CR LF.
TEST_F(AccountTest, NamesThatCannotLoadBackAreNotSaved) {
  const std::string name46(46, 'a');
  const std::string name47(47, 'a');
  std::string chinese23, chinese24, chinese23Bytes;
  // Builds the UTF-8 name and its code page 936 bytes side by side, three bytes against two for
  // each character.
  for (int i = 0; i < 23; ++i) chinese23 += "\xE5\xBC\xA0", chinese23Bytes += "\xD5\xC5";
  chinese24 = chinese23 + "\xE5\xBC\xA0";
  std::string eAcute40, eAcute40Bytes;
  for (int i = 0; i < 40; ++i) eAcute40 += "\xC3\xA9", eAcute40Bytes += "\xE9";
  const LocaleLanguages english{1033, 1033, 1033};
  const LocaleLanguages chinese{2052, 2052, 2052};
  const SaveCase cases[] = {
      {"46 bytes", english, name46, true, name46 + "\r\n"},
      {"47 bytes", english, name47, false, "old\r\n"},
      {"23 characters of 2 bytes", chinese, chinese23, true, chinese23Bytes + "\r\n"},
      {"24 characters of 2 bytes", chinese, chinese24, false, "old\r\n"},
      {"80 UTF-8 bytes, 40 ANSI bytes", english, eAcute40, true, eAcute40Bytes + "\r\n"},
      {"CR LF inside", english, "ab\r\ncd", false, "old\r\n"},
      {"NUL inside", english, std::string("ab\0cd", 5), false, "old\r\n"},
      {"outside the code page", english, "\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0", true, "????\r\n"},
  };
  for (const SaveCase& c : cases) {
    services.languages = c.languages;
    // The file starts with another name, so a refused save shows by leaving "old" in place.
    WriteFile(CookieFile(), "old\r\n");
    // Entries and counter are reset because the store outlives the cases; otherwise the count
    // below would include earlier saves.
    store->items.clear();
    store->stores = 0;
    CGlobalData data(services.Make());
    data.userName = c.userName;
    data.password = "password1";
    EXPECT_EQ(data.SaveAccount(), c.saved) << c.what;
    EXPECT_EQ(ReadFile(CookieFile()), c.fileAfter) << c.what;
    // A refused name must not reach the store either, or it would hold a password for an account
    // that cookie.dat does not name.
    EXPECT_EQ(store->stores, c.saved ? 1 : 0) << c.what;
    // Letters outside the code page are written as question marks, so that file cannot give the
    // name back and the load is left out.
    if (c.saved && c.fileAfter != "????\r\n") {
      auto loaded = Load();
      EXPECT_EQ(loaded->userName, c.userName) << c.what;
      EXPECT_EQ(loaded->password, "password1") << c.what;
    }
  }
}

TEST_F(AccountTest, FailedWriteLeavesTheStoreAlone) {
  Services broken = services.Make();
  // A file where a folder would have to be made.
  WriteFile(services.account.path() / "no", "a file");
  broken.accountFolder = (services.account.path() / "no" / "such" / "folder").string();
  CGlobalData data(broken);
  data.userName = "erik";
  data.password = "password2";
  EXPECT_FALSE(data.SaveAccount());
  EXPECT_EQ(store->stores, 0);
}

// "Remember me" at login: what is kept afterwards, and what the user is told.
struct RememberCase {
  const char* what;
  std::string fileBefore;  // empty: no cookie.dat
  bool blocked;            // cookie.dat cannot be replaced
  bool remember;
  // Put into the store's failure field: kDone lets changes through, and another status is returned
  // by Store and Forget without a change.
  SecretStoreResult::Status storeAnswers;
  RememberResult::Outcome outcome;
  std::string fileAfter;
  bool passwordStored;  // for "anna" after the login
  const char* notice;   // a phrase of what the user is told; null: nothing
};

// Ticked, the name is written first and then the password is stored; a file that cannot be
// replaced leaves the store alone. Unticked, the password goes from both places and the name
// stays, even when the file names somebody else.
TEST_F(AccountTest, RememberMeKeepsOrForgetsAndSaysWhenItCannot) {
  using Outcome = RememberResult::Outcome;
  using Status = SecretStoreResult::Status;
  // Unticked without a keyring service counts as forgotten and brings no notice; the entry is
  // still in the map because Forget returned before erasing it. When the older form cannot be
  // replaced, the store entry is gone but the outcome is kNotForgotten, since the file still holds
  // a password.
  const RememberCase cases[] = {
      {"ticked", "", false, true, Status::kDone, Outcome::kRemembered, "anna\r\n", true, nullptr},
      {"ticked, older form", "anna\r\nold-pass", false, true, Status::kDone, Outcome::kRemembered,
       "anna\r\n", true, nullptr},
      {"ticked, no keyring", "", false, true, Status::kNoService, Outcome::kNoSecretStore,
       "anna\r\n", false, "no keyring service"},
      {"ticked, keyring refuses", "", false, true, Status::kFailed, Outcome::kSecretStoreFailed,
       "anna\r\n", false, "did not store it"},
      {"ticked, file not replaced", "bert\r\n", true, true, Status::kDone, Outcome::kFileNotWritten,
       "bert\r\n", false, "cookie.dat"},
      {"unticked", "anna\r\n", false, false, Status::kDone, Outcome::kForgotten, "anna\r\n", false,
       nullptr},
      {"unticked, older form", "anna\r\nold-pass", false, false, Status::kDone, Outcome::kForgotten,
       "anna\r\n", false, nullptr},
      {"unticked, older form of another name", "bert\r\nold-pass", false, false, Status::kDone,
       Outcome::kForgotten, "bert\r\n", false, nullptr},
      {"unticked, no file", "", false, false, Status::kDone, Outcome::kForgotten, "", false,
       nullptr},
      {"unticked, no keyring", "anna\r\n", false, false, Status::kNoService, Outcome::kForgotten,
       "anna\r\n", true, nullptr},
      {"unticked, keyring refuses", "anna\r\n", false, false, Status::kFailed,
       Outcome::kNotForgotten, "anna\r\n", true, "could not be forgotten"},
      {"unticked, older form not replaced", "anna\r\nold-pass", true, false, Status::kDone,
       Outcome::kNotForgotten, "anna\r\nold-pass", false, "could not be forgotten"},
  };
  for (const RememberCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(CookieFile());
    if (!c.fileBefore.empty()) WriteFile(CookieFile(), c.fileBefore);
    // A folder where the new file would go: a read-only file is no obstacle
    // for root.
    std::filesystem::remove_all(services.account.path() / "cookie.dat.new");
    if (c.blocked) std::filesystem::create_directory(services.account.path() / "cookie.dat.new");
    store->items.clear();
    // The unticked cases start with an entry, so its absence afterwards is the work of Forget. The
    // ticked cases start empty, so an entry found afterwards is new.
    if (!c.remember) store->items["anna"] = "kept-before";
    store->failure = {c.storeAnswers, c.storeAnswers == Status::kFailed ? "locked" : ""};

    CGlobalData data(services.Make());
    data.userName = "anna";
    data.password = "new-pass-1";
    const RememberResult result = data.RememberAccount(c.remember);
    EXPECT_EQ(result.outcome, c.outcome);
    // A missing file is compared as empty text, matching what an empty fileBefore means.
    EXPECT_EQ(std::filesystem::exists(CookieFile()) ? ReadFile(CookieFile()) : "", c.fileAfter);
    EXPECT_EQ(store->items.count("anna") == 1, c.passwordStored);
    if (c.remember && c.passwordStored) {
      EXPECT_EQ(store->items["anna"], "new-pass-1");
    }

    const std::string notice = data.RememberNotice(result);
    if (c.notice == nullptr) {
      EXPECT_EQ(notice, "");
    } else {
      // No language module is loaded here: the texts built in.
      EXPECT_NE(notice.find(c.notice), std::string::npos) << notice;
      if (c.storeAnswers == Status::kFailed) {
        EXPECT_NE(notice.find("locked"), std::string::npos) << "the keyring's own words";
      }
      // The same object is asked again with the same result. Each case has a new object, so a
      // notice given in one case does not silence the next.
      EXPECT_EQ(data.RememberNotice(result), "") << "the user is told once";
    }
  }
}

// An account file of an older version: in the working folder the program was
// started from, or with the password in the clear behind the name.
struct MigrationCase {
  const char* what;
  std::string olderFile;  // cookie.dat in the older folder; empty: none
  std::string file;       // cookie.dat in the config folder; empty: none
  SecretStoreResult::Status storeAnswers;
  std::string fileAfter;            // cookie.dat in the config folder afterwards
  bool olderLeft;                   // the older file is still there
  const char* stored;               // the password the store holds for "anna"; null: none
  const char* password;             // what the account shows after loading
  std::vector<const char*> notice;  // phrases of what the user is told; none: nothing
};

TEST_F(AccountTest, FilesOfOlderVersionsAreMovedAndLoseTheirClearPassword) {
  using Status = SecretStoreResult::Status;
  const MigrationCase cases[] = {
      {"name only, in the working folder",
       "anna\r\n",
       "",
       Status::kDone,
       "anna\r\n",
       false,
       nullptr,
       "",
       {"now lives in the folder"}},
      {"clear password, keyring takes it",
       "",
       "anna\r\nclear-pass1",
       Status::kDone,
       "anna\r\n",
       false,
       "clear-pass1",
       "clear-pass1",
       {"moved to the keyring"}},
      {"clear password, no keyring",
       "",
       "anna\r\nclear-pass1",
       Status::kNoService,
       "anna\r\n",
       false,
       nullptr,
       "",
       {"Type the password again"}},
      {"clear password, keyring refuses",
       "",
       "anna\r\nclear-pass1",
       Status::kFailed,
       "anna\r\n",
       false,
       nullptr,
       "",
       {"Type the password again", "locked"}},
      {"both: moved, and the keyring takes it",
       "anna\r\nclear-pass1",
       "",
       Status::kDone,
       "anna\r\n",
       false,
       "clear-pass1",
       "clear-pass1",
       {"now lives in the folder", "moved to the keyring"}},
      {"the new file wins; the older one is not read",
       "bert\r\nclear-pass2",
       "anna\r\n",
       Status::kDone,
       "anna\r\n",
       true,
       nullptr,
       "",
       {}},
      {"the new form stays as it is",
       "",
       "anna\r\n",
       Status::kDone,
       "anna\r\n",
       false,
       nullptr,
       "",
       {}},
  };
  TempDir older;
  const std::filesystem::path config = services.account.path() / "config" / "updatezantor";
  for (const MigrationCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(services.account.path() / "config");
    std::filesystem::remove(older.path() / "cookie.dat");
    if (!c.olderFile.empty()) WriteFile(older.path() / "cookie.dat", c.olderFile);
    if (!c.file.empty()) WriteFile(config / "cookie.dat", c.file);
    store->items.clear();
    store->failure = {c.storeAnswers, c.storeAnswers == Status::kFailed ? "locked" : ""};

    Services made = services.Make();
    made.accountFolder = config.string();
    made.olderAccountFolder = older.str();
    const mode_t umask = ::umask(0);
    auto data = std::make_unique<CGlobalData>(made);
    data->LoadAccount();
    ::umask(umask);

    EXPECT_EQ(ReadFile(config / "cookie.dat"), c.fileAfter);
    EXPECT_EQ(std::filesystem::exists(older.path() / "cookie.dat"), c.olderLeft);
    EXPECT_EQ(store->items.count("anna") ? store->items["anna"] : "", c.stored ? c.stored : "");
    EXPECT_EQ(data->password, c.password);
    struct stat st {};
    ASSERT_EQ(::stat((config / "cookie.dat").c_str(), &st), 0);
    if (!c.notice.empty()) {  // written by us: private whatever the umask
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      ASSERT_EQ(::stat(config.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    const std::string notice = data->TakeAccountNotice();
    if (c.notice.empty()) {
      EXPECT_EQ(notice, "");
    }
    for (const char* phrase : c.notice) {
      EXPECT_NE(notice.find(phrase), std::string::npos) << notice;
    }
    EXPECT_EQ(data->TakeAccountNotice(), "") << "told once";
    // Read again, nothing more is done or said.
    auto again = std::make_unique<CGlobalData>(made);
    again->LoadAccount();
    EXPECT_EQ(again->TakeAccountNotice(), "");
    EXPECT_EQ(ReadFile(config / "cookie.dat"), c.fileAfter);
  }
}

}  // namespace
}  // namespace zantor::test
