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
  EXPECT_EQ(ParseServerEndpoint("[::1]:81"), (ServerEndpoint{"[::1]", 81}));
  EXPECT_EQ(ParseServerEndpoint("[::1]"), (ServerEndpoint{"[::1]", 80}));
  for (const char* bad : {"", ":80", "host:", "host:0", "host:65536", "host:8x", "a/b:80",
                          "user@host", "[::1", "[::1]x", "ho st"}) {
    EXPECT_FALSE(ParseServerEndpoint(bad).has_value()) << bad;
  }
}

TEST(ServerEndpoint, TheSchemeChoosesTlsAndItsPort) {
  EXPECT_EQ(ParseServerEndpoint("https://update.example"),
            (ServerEndpoint{"update.example", 443, true}));
  EXPECT_EQ(ParseServerEndpoint("HTTPS://127.0.0.1:8443/"),
            (ServerEndpoint{"127.0.0.1", 8443, true}));
  EXPECT_EQ(ParseServerEndpoint("https://[::1]:9443"), (ServerEndpoint{"[::1]", 9443, true}));
  EXPECT_EQ(ParseServerEndpoint("http://127.0.0.1:8080"), (ServerEndpoint{"127.0.0.1", 8080}));
  for (const char* bad : {"https://", "https://:443", "https://host:", "https://host/path",
                          "ftp://host", "https://user@host", "https:/host"}) {
    EXPECT_FALSE(ParseServerEndpoint(bad).has_value()) << bad;
  }
  EXPECT_EQ(ServerUrl(true, "127.0.0.1", 8443, kServerPath),
            "https://127.0.0.1:8443/WifiServer.aspx");
  EXPECT_EQ(ServerUrl(false, "[::1]", 80, kServerPath), "http://[::1]:80/WifiServer.aspx");
}

// Only a plain-HTTP login to a host of the user's choice sends the password
// where the user must be told.
TEST(ServerEndpoint, ALoginGoesInTheClearOnlyOverHttpToAChosenHost) {
  struct Case {
    bool tls;
    const char* host;
    bool clear;
  };
  const Case cases[] = {
      {false, "127.0.0.1", true},
      {false, "update.workshop.lan", true},
      {true, "update.workshop.lan", false},
      {false, kDomesticServerHost, false},
      {false, "UPDATE.zantor.INVALID", false},
      {true, kInternationalServerHost, false},
      {false, "update.zantor.invalid.example", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoginGoesInClear(c.tls, c.host), c.clear) << c.host << (c.tls ? " tls" : "");
  }
}

TEST(ServerEndpoint, TheEnvironmentNamesTheServerAndItsCaFile) {
  setenv(kServerOverrideVariable, "https://127.0.0.1:8443", 1);
  setenv(kCaFileVariable, "/etc/workshop/ca.pem", 1);
  test::TempDir program;
  const EngineSettings settings = DefaultEngineSettings(1033, program.str());
  EXPECT_TRUE(settings.tls);
  EXPECT_EQ(settings.host, "127.0.0.1");
  EXPECT_EQ(settings.port, 8443);
  EXPECT_EQ(settings.caFile, "/etc/workshop/ca.pem");
  unsetenv(kServerOverrideVariable);
  unsetenv(kCaFileVariable);
  const EngineSettings plain = DefaultEngineSettings(1033, program.str());
  EXPECT_FALSE(plain.tls);
  EXPECT_EQ(plain.caFile, "");
}

TEST(ServerEndpoint, DefaultsByLanguageAndEnvironment) {
  unsetenv(kServerOverrideVariable);
  EXPECT_EQ(DefaultServerEndpoint(2052).host, kDomesticServerHost);
  EXPECT_EQ(DefaultServerEndpoint(1033).host, kInternationalServerHost);
  EXPECT_EQ(DefaultServerEndpoint(1028).host, kInternationalServerHost);
  EXPECT_NE(std::string(kDomesticServerHost).find(".invalid"), std::string::npos);
  EXPECT_NE(std::string(kInternationalServerHost).find(".invalid"), std::string::npos);
  setenv(kServerOverrideVariable, "127.0.0.1:9999", 1);
  EXPECT_EQ(DefaultServerEndpoint(2052), (ServerEndpoint{"127.0.0.1", 9999}));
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
