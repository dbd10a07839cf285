// The service register: records kept in the local SQLite database and sent on
// to a real PostgreSQL server that the test starts.
#include "core/service_register.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "support/postgres_server.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::PostgresServer;
using test::TempDir;

ServiceRecord Sample(const std::string& serial, const std::string& package,
                     const std::string& when = {}) {
  ServiceRecord r;
  r.when = when;
  r.serial = serial;
  r.versionBefore = "V01.00";
  r.versionAfter = "V01.10";
  r.action = record_action::kInstall;
  r.package = package;
  r.packageVersion = "V10.00";
  r.language = "EN";
  r.size = 123456789012ull;
  r.sha256 = std::string(64, 'a');
  r.source = "/srv/packages, \"new\"";
  r.result = record_result::kFailed;
  r.cause = "not enough space on the medium: 1.5 MB needed, 0.2 MB free";
  r.readBack = "card";
  return r;
}

std::string Pragma(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      value = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return value;
}

TEST(ServiceRegisterTest, KeepsEveryFieldPrivatelyInWalMode) {
  TempDir dir;
  const std::string path = (dir.path() / "data" / "updatezantor" / "register.db").string();
  {
    ServiceRegister reg(path, std::string());
    ASSERT_TRUE(reg.Add(Sample("ZT2024000815", "benz", "2026-12-30T10:00:00Z"))) << reg.error();
    ServiceRecord deleted = Sample("ZT2024000815", "audi", "2026-12-31T09:00:00Z");
    deleted.action = record_action::kDelete;
    deleted.result = record_result::kDeleted;
    deleted.cause.clear();
    ASSERT_TRUE(reg.Add(deleted));
    ASSERT_TRUE(reg.Add(Sample("ZT0000000002", "bmw", "2026-12-31T11:00:00Z")));
  }
  EXPECT_EQ(fs::status(fs::path(path).parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Pragma(path, "PRAGMA journal_mode"), "wal");

  ServiceRegister reg(path, std::string());
  const std::vector<ServiceRecord> all = reg.Query({});
  ASSERT_EQ(all.size(), 3u);
  // Newest first.
  EXPECT_EQ(all[0].package, "bmw");
  EXPECT_EQ(all[2].package, "benz");
  const ServiceRecord& benz = all[2];
  const ServiceRecord expected = Sample("ZT2024000815", "benz", "2026-12-30T10:00:00Z");
  for (const std::string& column : RecordColumns()) {
    if (column == "id" || column == "host" || column == "user_name") continue;
    EXPECT_EQ(RecordField(benz, column), RecordField(expected, column)) << column;
  }
  EXPECT_EQ(benz.size, 123456789012ull);
  EXPECT_EQ(benz.id.size(), 32u);
  EXPECT_EQ(benz.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(benz.host.empty());
  EXPECT_FALSE(benz.user.empty());
  EXPECT_NE(all[0].id, all[1].id);

  RecordFilter filter;
  filter.serial = "ZT2024000815";
  EXPECT_EQ(reg.Query(filter).size(), 2u);
  filter.since = NormalizeSince("2026-12-31");
  const std::vector<ServiceRecord> recent = reg.Query(filter);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].package, "audi");
  // Without a shared register nothing waits to be sent anywhere.
  EXPECT_FALSE(reg.SendUnsent());
}

TEST(ServiceRegisterTest, ReadsSinceAsDateOrUtcTime) {
  EXPECT_EQ(NormalizeSince("2026-12-31"), "2026-12-31T00:00:00Z");
  EXPECT_EQ(NormalizeSince("2026-12-31T08:15"), "2026-12-31T08:15:00Z");
  EXPECT_EQ(NormalizeSince("2026-12-31 08:15:30Z"), "2026-12-31T08:15:30Z");
  EXPECT_FALSE(NormalizeSince("yesterday"));
  EXPECT_FALSE(NormalizeSince("2026-12-31T08"));
  EXPECT_FALSE(NormalizeSince(""));
}

TEST(ServiceRegisterTest, QuotesCsvFieldsThatNeedIt) {
  EXPECT_EQ(CsvLine({"a", "b c", "x,y", "say \"hi\"", "two\nlines", ""}),
            "a,b c,\"x,y\",\"say \"\"hi\"\"\",\"two\nlines\",");
}

TEST(ServiceRegisterTest, HashesFilesWithSha256) {
  TempDir dir;
  test::WriteFile(dir.path() / "abc", "abc");
  EXPECT_EQ(FileSha256((dir.path() / "abc").string()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  test::WriteFile(dir.path() / "empty", "");
  EXPECT_EQ(FileSha256((dir.path() / "empty").string()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(FileSha256((dir.path() / "missing").string()), "");
  // A hash that is stopped gives nothing, not the hash of what was read; a
  // stop asked for after the last block changes nothing.
  test::WriteFile(dir.path() / "three", std::string(3 << 20, 'x'));
  int blocks = 0;
  EXPECT_EQ(FileSha256((dir.path() / "three").string(), [&blocks] { return ++blocks > 2; }), "");
  EXPECT_EQ(blocks, 3);
  blocks = 0;
  EXPECT_EQ(FileSha256((dir.path() / "abc").string(), [&blocks] { return ++blocks > 1; }),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ServiceRegisterTest, AnUnwritableFolderIsAnErrorNotACrash) {
  TempDir dir;
  test::WriteFile(dir.path() / "file", "x");
  ServiceRegister reg((dir.path() / "file" / "register.db").string(), std::string());
  EXPECT_FALSE(reg.Add(Sample("ZT1", "benz")));
  EXPECT_FALSE(reg.error().empty());
}

// --- PostgreSQL ---------------------------------------------------------

// A port on 127.0.0.1 that takes each connection and closes it unanswered:
// a shared register that cannot be used, counting the attempts.
class ClosingPort {
 public:
  ClosingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ++accepted_;
        ::close(client);
      }
    });
  }
  ~ClosingPort() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // Neither TLS nor GSS first: one connection per attempt.
  std::string uri() const {
    return "postgresql://127.0.0.1:" + std::to_string(port_) +
           "/register?sslmode=disable&gssencmode=disable";
  }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Records written one after another try an unusable server once, not once
// each (a server that does not answer would cost each its connect timeout);
// an explicit send or a query tries again.
TEST(ServiceRegisterTest, AnUnusableSharedRegisterIsTriedOncePerRunOfRecords) {
  ClosingPort port;
  TempDir dir;
  ServiceRegister reg((dir.path() / "register.db").string(), port.uri());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(reg.Add(Sample("ZT1", "p" + std::to_string(i))));
  EXPECT_EQ(port.accepted(), 1);
  EXPECT_FALSE(reg.sharedError().empty());
  EXPECT_EQ(reg.UnsentCount(), 4u);
  EXPECT_EQ(reg.SendUnsent(), std::nullopt);
  EXPECT_EQ(port.accepted(), 2);
  bool fromShared = true;
  EXPECT_EQ(reg.Query({}, &fromShared).size(), 4u);
  EXPECT_FALSE(fromShared);
  EXPECT_GE(port.accepted(), 3);
}

class SharedRegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.installed()) GTEST_SKIP() << server_.skipReason();
    ASSERT_TRUE(server_.error().empty()) << server_.error();
  }
  std::string Count() { return server_.Query("SELECT count(*) FROM service_records"); }

  PostgresServer server_;
  TempDir dir_;
};

TEST_F(SharedRegisterTest, TwoPcsWritingAtOnceLoseNothing) {
  ASSERT_TRUE(server_.Start()) << server_.error();
  constexpr int kPerPc = 60;
  std::vector<pid_t> children;
  for (int pc = 0; pc < 2; ++pc) {
    const std::string local = (dir_.path() / ("pc" + std::to_string(pc)) / "register.db").string();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ServiceRegister reg(local, server_.uri());
      int failures = 0;
      for (int i = 0; i < kPerPc; ++i)
        failures += reg.Add(Sample("PC" + std::to_string(pc), "pkg" + std::to_string(i))) ? 0 : 1;
      _exit(failures == 0 && reg.UnsentCount() == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(Count(), std::to_string(2 * kPerPc));
  EXPECT_EQ(server_.Query("SELECT count(DISTINCT id) FROM service_records"),
            std::to_string(2 * kPerPc));
  EXPECT_EQ(server_.Query("SELECT count(*) FROM service_records WHERE serial = 'PC1'"),
            std::to_string(kPerPc));

  // Either PC reads every PC's records from the server.
  ServiceRegister reader((dir_.path() / "pc0" / "register.db").string(), server_.uri());
  bool fromShared = false;
  EXPECT_EQ(reader.Query({}, &fromShared).size(), static_cast<size_t>(2 * kPerPc));
  EXPECT_TRUE(fromShared);
  EXPECT_EQ(reader.QueryLocal({}).size(), static_cast<size_t>(kPerPc));
}

TEST_F(SharedRegisterTest, TwoProgramsOfOnePcSendEachRecordOnce) {
  ASSERT_TRUE(server_.Start()) << server_.error();
  const std::string local = (dir_.path() / "register.db").string();
  constexpr int kEach = 40;
  std::vector<pid_t> children;
  for (int program = 0; program < 2; ++program) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ServiceRegister reg(local, server_.uri());
      int failures = 0;
      for (int i = 0; i < kEach; ++i) failures += reg.Add(Sample("ZT1", "p")) ? 0 : 1;
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(Count(), std::to_string(2 * kEach));
  ServiceRegister reg(local, server_.uri());
  EXPECT_EQ(reg.QueryLocal({}).size(), static_cast<size_t>(2 * kEach));
  EXPECT_EQ(reg.UnsentCount(), 0u);
}

TEST_F(SharedRegisterTest, AServerThatIsDownAtFirstGetsTheRecordsLaterEachOnce) {
  const std::string local = (dir_.path() / "register.db").string();
  {
    ServiceRegister reg(local, server_.uri());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(reg.Add(Sample("ZT1", "early" + std::to_string(i))));
    EXPECT_FALSE(reg.sharedError().empty());
    EXPECT_EQ(reg.UnsentCount(), 3u);
    // The history falls back on this PC's records.
    bool fromShared = true;
    EXPECT_EQ(reg.Query({}, &fromShared).size(), 3u);
    EXPECT_FALSE(fromShared);
  }
  ASSERT_TRUE(server_.Start()) << server_.error();
  {
    ServiceRegister reg(local, server_.uri());
    ASSERT_TRUE(reg.Add(Sample("ZT1", "later")));
    EXPECT_EQ(reg.UnsentCount(), 0u);
    EXPECT_EQ(Count(), "4");
    EXPECT_EQ(reg.SendUnsent(), 0u);
  }
  // A restart of the program sends nothing twice.
  ServiceRegister again(local, server_.uri());
  EXPECT_EQ(again.SendUnsent(), 0u);
  EXPECT_EQ(Count(), "4");
  EXPECT_EQ(server_.Query("SELECT string_agg(package, ',' ORDER BY package) FROM service_records"),
            "early0,early1,early2,later");

  // Down again: the next record waits, and goes once it is back.
  ASSERT_TRUE(server_.Stop());
  ASSERT_TRUE(again.Add(Sample("ZT1", "offline")));
  EXPECT_EQ(again.UnsentCount(), 1u);
  ASSERT_TRUE(server_.Start()) << server_.error();
  EXPECT_EQ(again.SendUnsent(), 1u);
  EXPECT_EQ(Count(), "5");
}

}  // namespace
}  // namespace zantor
