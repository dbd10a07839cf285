/*
 * Checks how the server address is parsed and chosen, and where downloads go when the program
 * folder can't be written. Two of the tests change environment variables, which belong to the
 * whole process, so they clear them or put them back at the end.
 */
#include "online/server_endpoint.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "online/update_engine.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

TEST(ServerEndpoint, ParsesOverrides) {
  EXPECT_EQ(ParseServerEndpoint("example.org"), (ServerEndpoint{"example.org", 80}));
  EXPECT_EQ(ParseServerEndpoint("127.0.0.1:8080"), (ServerEndpoint{"127.0.0.1", 8080}));
  // The brackets stay part of the host, so it can go into a URL as it is.
  EXPECT_EQ(ParseServerEndpoint("[::1]:81"), (ServerEndpoint{"[::1]", 81}));
  EXPECT_EQ(ParseServerEndpoint("[::1]"), (ServerEndpoint{"[::1]", 80}));
  // 65536 is one above the largest port, and 0 isn't accepted either.
  for (const char* bad : {"", ":80", "host:", "host:0", "host:65536", "host:8x", "a/b:80",
                          "user@host", "[::1", "[::1]x", "ho st"}) {
    EXPECT_FALSE(ParseServerEndpoint(bad).has_value()) << bad;
  }
}

TEST(ServerEndpoint, DefaultsByLanguageAndEnvironment) {
  unsetenv(kServerOverrideVariable);
  EXPECT_EQ(DefaultServerEndpoint(2052).host, kDomesticServerHost);
  EXPECT_EQ(DefaultServerEndpoint(1033).host, kInternationalServerHost);
  EXPECT_EQ(DefaultServerEndpoint(1028).host, kInternationalServerHost);
  // The .invalid domain is reserved and doesn't resolve, so the defaults reach no real host.
  EXPECT_NE(std::string(kDomesticServerHost).find(".invalid"), std::string::npos);
  EXPECT_NE(std::string(kInternationalServerHost).find(".invalid"), std::string::npos);
  setenv(kServerOverrideVariable, "127.0.0.1:9999", 1);
  EXPECT_EQ(DefaultServerEndpoint(2052), (ServerEndpoint{"127.0.0.1", 9999}));
  // An override that doesn't parse is ignored and the language decides again.
  setenv(kServerOverrideVariable, "bad:port", 1);
  EXPECT_EQ(DefaultServerEndpoint(2052).host, kDomesticServerHost);
  unsetenv(kServerOverrideVariable);
}

TEST(ServerEndpoint, DownloadFolderFallsBackWhenProgramFolderIsReadOnly) {
  test::TempDir dir;
  EXPECT_EQ(DownloadBaseFolder(dir.str()), dir.str());
  const auto readOnly = dir.path() / "ro";
  std::filesystem::create_directory(readOnly);
  std::filesystem::permissions(
      readOnly, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // Copied before setenv, which may make the pointer from getenv unusable.
  const std::string previous = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
  setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  if (access(readOnly.c_str(), W_OK) != 0) {  // root writes anywhere
    EXPECT_EQ(DownloadBaseFolder(readOnly.string() + "/"),
              (dir.path() / "data" / "updatezantor").string() + "/");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data" / "updatezantor"));
  }
  if (previous.empty())
    unsetenv("XDG_DATA_HOME");
  else
    setenv("XDG_DATA_HOME", previous.c_str(), 1);
  std::filesystem::permissions(readOnly, std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace zantor
