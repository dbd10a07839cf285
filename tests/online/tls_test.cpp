// The engine over HTTPS: stunnel with a CA made here terminates TLS in front
// of the real updatezantor-server on 127.0.0.1.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "engine_fixture.h"
#include "support/squid_proxy.h"
#include "support/tls_terminator.h"

namespace zantor::test {
namespace {

class TlsTest : public EngineFixture {
 protected:
  // The engine's settings for the terminator, checked against `caFile`.
  EngineSettings TlsSettings(const TlsTerminator& tls, const std::string& caFile) const {
    EngineSettings settings = Settings();
    settings.tls = true;
    settings.port = static_cast<uint16_t>(tls.port());
    settings.caFile = caFile;
    return settings;
  }
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(TlsTest, LoginListAndDownloadGoThroughTlsCheckedAgainstTheCaFile) {
  MakePackage(packages, "Audi", "V1.10", "EN", 300'000);
  StartServer();
  TlsTerminator tls(server->port());
  if (!tls.ok()) GTEST_SKIP() << tls.skipReason();
  Recorder recorder;
  UpdateEngine engine(TlsSettings(tls, tls.caFile()));
  ASSERT_TRUE(LoginAndList(engine, recorder)) << recorder.LoginFailure() << "\n" << tls.log();
  engine.pendingQueue.Clear();
  engine.pendingQueue.Push(TaskItem{"audi", "V1.10", "EN", "", 1});
  ASSERT_TRUE(engine.StartDownloads(recorder.target));
  ASSERT_TRUE(engine.StartInstalls());
  ASSERT_TRUE(recorder.WaitForMessage(WM_NET_DOWNLOADS_DONE));
  engine.SignalInstallEnd();
  ASSERT_TRUE(recorder.WaitForMessage(WM_NET_INSTALLS_DONE));
  EXPECT_EQ(recorder.DownloadFailureOf(1), "");
  EXPECT_EQ(ReadBytes(medium->VelmoraFolder() / "Vehicles" / "Audi" / "V1.10" / "diag.bin"),
            "diag Audi V1.10");
  // Every exchange reached the server through the terminator.
  const std::string log = server->log();
  EXPECT_EQ(Count(log, "200 login"), 1u) << log;
  EXPECT_EQ(Count(log, "200 download audi_V1.10_EN.Zip"), 1u) << log;
  EXPECT_NE(tls.log().find("connected remote server"), std::string::npos) << tls.log();
}

// Sets environment variables for its scope.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<std::pair<std::string, std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Over HTTPS the proxy of https_proxy only tunnels: even a squid that refuses
// GET requests with a body passes the login and the list, and sees none of them.
TEST_F(TlsTest, HttpsGoesThroughTheHttpsProxyAsATunnel) {
  MakePackage(packages, "Audi", "V1.10", "EN");
  StartServer();
  TlsTerminator tls(server->port());
  if (!tls.ok()) GTEST_SKIP() << tls.skipReason();
  SquidProxy proxy(SquidProxy::Mode::kDefaults);
  if (!proxy.ok()) GTEST_SKIP() << proxy.skipReason();
  ScopedEnvironment through({{"https_proxy", "http://" + proxy.address()},
                             {"http_proxy", "http://127.0.0.1:9"},
                             {"no_proxy", ""}});
  {
    Recorder recorder;
    UpdateEngine engine(TlsSettings(tls, tls.caFile()));
    ASSERT_TRUE(LoginAndList(engine, recorder)) << recorder.LoginFailure();
  }
  EXPECT_EQ(Count(server->log(), "200 login"), 1u) << server->log();
  // squid logs a tunnel once it is closed.
  const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(tls.port());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (proxy.accessLog().find(tunnel) == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string log = proxy.accessLog();
  EXPECT_NE(log.find(tunnel), std::string::npos) << log;
  EXPECT_EQ(log.find("WifiServer"), std::string::npos) << log;
}

struct RefusalCase {
  const char* title;
  std::function<std::string(const TlsTerminator&)> caFile;
  const char* says;  // what the failure names, after "... 127.0.0.1:PORT ..."
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.title; }

class TlsRefusals : public TlsTest, public ::testing::WithParamInterface<RefusalCase> {};

// A certificate that the CA in use did not sign, or a CA file that cannot be
// used, fails the login naming the problem; no request reaches the server.
TEST_P(TlsRefusals, FailTheLoginNamingTheCertificateProblem) {
  const RefusalCase& c = GetParam();
  MakePackage(packages, "Audi", "V1.10", "EN");
  StartServer();
  TlsTerminator tls(server->port());
  if (!tls.ok()) GTEST_SKIP() << tls.skipReason();
  Recorder recorder;
  UpdateEngine engine(TlsSettings(tls, c.caFile(tls)));
  ASSERT_TRUE(engine.StartLogin(Login(), recorder.target));
  ASSERT_TRUE(recorder.WaitForMessage(WM_NET_LOGIN_STATUS));
  const auto statuses = recorder.Of(WM_NET_LOGIN_STATUS);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].first, NET_LOGIN_FAILED);
  const std::string why = recorder.LoginFailure();
  EXPECT_NE(why.find(std::string(c.says)), std::string::npos) << why;
  EXPECT_NE(why.find("127.0.0.1:" + std::to_string(tls.port())), std::string::npos) << why;
  EXPECT_EQ(server->log().find("login"), std::string::npos) << server->log();
}

INSTANTIATE_TEST_SUITE_P(
    Stunnel, TlsRefusals,
    ::testing::Values(
        RefusalCase{"AnotherCa", [](const TlsTerminator& t) { return t.otherCaFile(); },
                    "is not accepted: SSL certificate problem: unable to get local issuer "
                    "certificate"},
        // The test CA is in no system store.
        RefusalCase{"TheSystemStore", [](const TlsTerminator&) { return std::string(); },
                    "is not accepted: SSL certificate problem"},
        RefusalCase{"MissingCaFile", [](const TlsTerminator& t) { return t.caFile() + ".missing"; },
                    "the secure connection to the server 127.0.0.1:"}),
    [](const auto& info) { return info.param.title; });

}  // namespace
}  // namespace zantor::test
