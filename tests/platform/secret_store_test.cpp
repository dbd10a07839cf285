#include "platform/secret_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/glib_loader.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

using test::AnyFileBelowContains;
using test::PrivateSecretService;
using test::SharedSecretService;

std::string UniqueUser(const char* base) {
  // One keyring serves the whole test process: keep users apart per test.
  return std::string(base) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

TEST(SecretStore, RoundTripReplaceAndSeparateUsers) {
  if (!PrivateSecretService::Installed()) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
  std::string why;
  ASSERT_NE(SharedSecretService(&why), nullptr) << why;
  auto store = MakeLibsecretStore();
  const std::string anna = UniqueUser("anna");
  const std::string bert = UniqueUser("bert");

  EXPECT_EQ(store->Lookup(anna), std::nullopt);
  ASSERT_TRUE(store->Store(anna, "first secret"));
  EXPECT_EQ(store->Lookup(anna), "first secret");

  // A second store replaces the first; it does not add another entry.
  ASSERT_TRUE(store->Store(anna, "zweites Geheimnis \xE5\xAF\x86\xE7\xA0\x81"));
  EXPECT_EQ(store->Lookup(anna), "zweites Geheimnis \xE5\xAF\x86\xE7\xA0\x81");

  EXPECT_EQ(store->Lookup(bert), std::nullopt);
  // A name that merely starts like another is a different user.
  EXPECT_EQ(store->Lookup(anna.substr(0, anna.size() - 1)), std::nullopt);
  ASSERT_TRUE(store->Store(bert, "bert's"));
  EXPECT_EQ(store->Lookup(bert), "bert's");
  EXPECT_EQ(store->Lookup(anna), "zweites Geheimnis \xE5\xAF\x86\xE7\xA0\x81");

  // A fresh store object reaches the same entries.
  EXPECT_EQ(MakeLibsecretStore()->Lookup(anna), "zweites Geheimnis \xE5\xAF\x86\xE7\xA0\x81");

  // Forgetting one user leaves the other; forgetting nothing is no failure.
  EXPECT_TRUE(store->Forget(anna));
  EXPECT_EQ(store->Lookup(anna), std::nullopt);
  EXPECT_EQ(store->Lookup(bert), "bert's");
  EXPECT_TRUE(store->Forget(anna));
  EXPECT_TRUE(store->Forget(bert));
}

// Runs in a child process (a fresh libsecret and D-Bus state): with the
// environment prepared by `prepare`, every call fails quickly and nothing
// lands on disk. 0 when all holds, else a code naming the broken rule.
template <class Prepare>
int CheckWithoutService(Prepare prepare) {
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  prepare(home.path());
  const auto start = std::chrono::steady_clock::now();
  auto store = MakeLibsecretStore();
  const SecretStoreResult stored = store->Store("carla", "never-in-the-clear-4711");
  const SecretStoreResult forgotten = store->Forget("carla");
  const auto found = store->Lookup("carla");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Told apart from a keyring that refuses: the user hears there is none.
  if (stored.status != SecretStoreResult::Status::kNoService) return 1;
  if (forgotten.status != SecretStoreResult::Status::kNoService) return 5;
  if (found) return 2;
  if (AnyFileBelowContains(home.path(), "never-in-the-clear-4711")) return 3;
  if (elapsed > std::chrono::seconds(5)) return 4;
  return 0;
}

class SecretStoreWithoutService : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SecretStoreWithoutService, BusAddressPointsAtNothing) {
  EXPECT_EXIT(::_exit(CheckWithoutService([](const std::filesystem::path& home) {
                const std::string address = "unix:path=" + (home / "no-bus-here").string();
                ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
              })),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(SecretStoreWithoutService, NoBusAddressAtAll) {
  EXPECT_EXIT(::_exit(CheckWithoutService(
                  [](const std::filesystem::path&) { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); })),
              ::testing::ExitedWithCode(0), "");
}

// CheckWithoutService on a private session bus, with a keyring when asked.
int CheckOnPrivateBus(bool withKeyring) {
  PrivateSecretService service;
  std::string why;
  if (!service.Start(withKeyring, &why)) return 10;
  const int code = CheckWithoutService([](const std::filesystem::path&) {});
  service.Stop();
  return code;
}

TEST_F(SecretStoreWithoutService, BusWithoutSecretServiceProvider) {
  if (!PrivateSecretService::Installed()) GTEST_SKIP() << "dbus-daemon is not installed";
  EXPECT_EXIT(::_exit(CheckOnPrivateBus(false)), ::testing::ExitedWithCode(0), "");
}

// A keyring runs, but libsecret cannot be loaded: the same as no keyring.
TEST_F(SecretStoreWithoutService, KeyringRunsButLibsecretIsMissing) {
  if (!PrivateSecretService::Installed()) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
  EXPECT_EXIT(
      {
        UseGlibLibraryNames("libgio-absent.so.0", "libsecret-absent.so.0");
        ::_exit(CheckOnPrivateBus(true));
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zantor
