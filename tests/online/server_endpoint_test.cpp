#include "online/server_endpoint.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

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
  // The settings make the DownLoad folder: in this test's folder, not the home.
  const std::string cache = program.str() + "cache";
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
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
  unsetenv("XDG_CACHE_HOME");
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

// The DownLoad folder is the private per-user cache folder; a new one takes
// the complete packages of the places older versions used, once.
TEST(ServerEndpoint, DownloadFolderIsTheCacheAndTakesOverOlderPackages) {
  test::TempDir dir;
  const std::filesystem::path program = dir.path() / "program";
  const std::filesystem::path data = dir.path() / "data";
  const std::filesystem::path cache = dir.path() / "cache";
  auto write = [](const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  };
  write(program / "DownLoad" / "audi_V1.10_EN.Zip", "QK audi");
  write(program / "DownLoad" / "benz_V2.00_EN.Zip.part", "QK cut");  // incomplete
  write(program / "DownLoad" / "html_V1.00_EN.Zip", "<html>");       // no package
  write(program / "DownLoad" / "SoftInfo.txt", "audi,V1.10,EN;");
  write(data / "updatezantor" / "DownLoad" / "opel_V3.00_EN.zip", "QK opel");
  std::map<std::string, std::string> saved;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    if (const char* value = getenv(name)) saved[name] = value;
  }
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  const mode_t umask = ::umask(0);
  const std::string base = DownloadBaseFolder(program.string() + "/");
  ::umask(umask);
  EXPECT_EQ(base, (cache / "updatezantor").string() + "/");
  const std::filesystem::path downloads = cache / "updatezantor" / "DownLoad";
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(downloads)) {
    names.insert(entry.path().filename().string());
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
  }
  EXPECT_EQ(names, (std::set<std::string>{"audi_V1.10_EN.Zip", "opel_V3.00_EN.zip"}));
  for (const auto& folder : {cache, cache / "updatezantor", downloads}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  // Moved, not copied; what is not a complete package stays.
  EXPECT_FALSE(std::filesystem::exists(program / "DownLoad" / "audi_V1.10_EN.Zip"));
  EXPECT_TRUE(std::filesystem::exists(program / "DownLoad" / "benz_V2.00_EN.Zip.part"));
  EXPECT_TRUE(std::filesystem::exists(program / "DownLoad" / "SoftInfo.txt"));

  // Once only: a package that turns up later in an older place stays there.
  write(program / "DownLoad" / "ford_V1.00_EN.Zip", "QK ford");
  DownloadBaseFolder(program.string() + "/");
  EXPECT_FALSE(std::filesystem::exists(downloads / "ford_V1.00_EN.Zip"));
  EXPECT_TRUE(std::filesystem::exists(program / "DownLoad" / "ford_V1.00_EN.Zip"));
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CACHE_HOME");
  for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace
}  // namespace zantor
