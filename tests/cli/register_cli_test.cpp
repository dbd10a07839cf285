// The service register as the command-line program writes and exports it:
// one record per package and card for each outcome, a database a SIGKILL
// does not corrupt, and CSV and JSON exports that say the same.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "cli_fixture.h"
#include "core/service_register.h"
#include "support/medium.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"

namespace zantor::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string Noise(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  return bytes;
}

// RFC 4180 lines into fields.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(field);
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.back().push_back(field);
      field.clear();
      rows.emplace_back();
      ++i;
    } else {
      field += c;
    }
  }
  if (rows.back().empty() && field.empty()) rows.pop_back();
  return rows;
}

class RegisterCliTest : public ::testing::Test {
 protected:
  RegisterCliTest() {
    fs::create_directories(packages_);
    options_.environment = {{"XDG_DATA_HOME", (dir_.path() / "data").string()},
                            {"UPDATEZANTOR_REGISTER", ""}};
  }

  fs::path Pack(const std::string& name,
                const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path tree = dir_.path() / ("tree-" + name);
    fs::create_directories(tree);
    for (const auto& [path, content] : files) WriteFile(tree / path, content);
    WriteFile(dir_.path() / "header.ini", "[VER_INFO]\r\ntitle=" + name + "\r\n");
    CliOptions pack;
    pack.program = std::string(ZANTOR_BIN_DIR) + "/updatezantor-pack";
    const fs::path out = packages_ / (name + ".zip");
    const CliRun run = RunCli({"--lang", "en", "--info", "V10.00", "--config",
                               (dir_.path() / "header.ini").string(), tree.string(), out.string()},
                              {}, pack);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return out;
  }

  CliRun Cli(const std::vector<std::string>& args, const std::string& root) {
    return RunCli(args, {root}, options_);
  }

  // The records as `history --json` prints them, newest first.
  Json History(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--json", "history"};
    args.insert(args.end(), extra.begin(), extra.end());
    const CliRun run = RunCli(args, {}, options_);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("This PC's records"), std::string::npos) << run.err;
    const Json out = Json::parse(run.out);
    EXPECT_EQ(out["shared"], false);
    return out["records"];
  }

  std::string DatabasePath() const {
    return (dir_.path() / "data" / "updatezantor" / "register.db").string();
  }

  TempDir dir_;
  fs::path packages_ = dir_.path() / "packages";
  CliOptions options_;
};

TEST_F(RegisterCliTest, AnInstallIsRecordedWithTheCardThePackageAndTheCheck) {
  Medium medium(dir_.path() / "card");
  medium.WriteConfig("ZT2024000815", "en", "V01.00");
  const fs::path package = Pack("BENZ", {{"Vehicles/BENZ/V10.00/diag.bin", Noise(30000)},
                                         {"Vehicles/BENZ/V10.00/cfg_en.ini", "[VER_INFO]\r\n"}});
  ASSERT_EQ(Cli({"local", "install", packages_.string()}, medium.rootString()).exitCode, 0);
  ASSERT_EQ(
      Cli({"local", "install", "--no-verify", packages_.string()}, medium.rootString()).exitCode,
      0);

  const Json records = History();
  ASSERT_EQ(records.size(), 2u) << records.dump(1);
  const Json& first = records[1];
  EXPECT_EQ(first["serial"], "ZT2024000815");
  EXPECT_EQ(first["action"], "install");
  EXPECT_EQ(first["result"], "installed");
  EXPECT_EQ(first["cause"], "");
  EXPECT_EQ(first["readBack"], "card");
  EXPECT_EQ(first["package"], "BENZ");
  EXPECT_EQ(first["packageVersion"], "V10.00");
  EXPECT_EQ(first["versionBefore"], "V01.00");
  EXPECT_EQ(first["versionAfter"], "V01.00");
  EXPECT_EQ(first["size"], fs::file_size(package));
  EXPECT_EQ(first["sha256"], FileSha256(package.string()));
  EXPECT_EQ(first["source"], packages_.string());
  EXPECT_TRUE(std::regex_match(first["recordedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_FALSE(first["host"].get<std::string>().empty());
  // The same package again is a reinstall; without the read-back nothing checked it.
  EXPECT_EQ(records[0]["action"], "reinstall");
  EXPECT_EQ(records[0]["readBack"], "none");
  EXPECT_NE(records[0]["id"], first["id"]);
}

TEST_F(RegisterCliTest, AFailedInstallIsRecordedWithTheCauseTheEndMessageNames) {
  struct Case {
    const char* name;
    uint64_t tmpfsSize;  // 0: a plain folder
    bool readOnly;
    std::vector<std::pair<std::string, std::string>> files;
  };
  const std::vector<Case> cases = {
      {"READONLY", 4 << 20, true, {{"Vehicles/RO/V10.00/diag.bin", "d"}}},
      {"BIG", 1 << 20, false, {{"Vehicles/BIG/V10.00/diag.bin", Noise(1500 << 10)}}},
      {"EMPTY", 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(packages_);
    fs::create_directories(packages_);
    Pack(c.name, c.files);
    std::unique_ptr<TmpfsMount> tmpfs;
    std::string root;
    if (c.tmpfsSize > 0) {
      tmpfs = std::make_unique<TmpfsMount>(c.tmpfsSize);
      if (!tmpfs->ok()) GTEST_SKIP() << tmpfs->skipReason();
      Medium(tmpfs->path()).WriteConfig(std::string("ZT") + c.name);
      if (c.readOnly) {
        ASSERT_TRUE(tmpfs->RemountReadOnly());
      }
      root = tmpfs->root();
    } else {
      Medium medium(dir_.path() / c.name);
      medium.WriteConfig(std::string("ZT") + c.name);
      root = medium.rootString();
    }
    const CliRun run = Cli({"local", "install", packages_.string()}, root);
    EXPECT_EQ(run.exitCode, 1);
    const Json records = History({"--serial", std::string("ZT") + c.name});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["result"], "failed");
    EXPECT_EQ(records[0]["package"], c.name);
    // The record's cause is the text the end message gives (a card refused
    // before any copy says so once for the run).
    const std::string cause = records[0]["cause"];
    EXPECT_FALSE(cause.empty());
    EXPECT_NE(run.err.find(cause), std::string::npos) << run.err << "\ncause: " << cause;
  }
}

TEST_F(RegisterCliTest, ADeletionAndAnInterruptedInstallAreRecorded) {
  Medium medium(dir_.path() / "card");
  medium.WriteConfig("ZT0000000001").AddVehicle("Audi", "V20.00", {"en"});
  ASSERT_EQ(Cli({"delete", "--yes", "audi/V20.00/EN"}, medium.rootString()).exitCode, 0);

  Pack("HUGE", {{"Vehicles/HUGE/V10.00/diag.bin", Noise(96 << 20)}});
  const fs::path tmp = dir_.path() / "tmp";
  fs::create_directories(tmp);
  CliOptions options = options_;
  options.environment.emplace_back("TMPDIR", tmp.string());
  CliProcess cli({"local", "install", packages_.string()}, {medium.rootString()}, options);
  ASSERT_TRUE(cli.started());
  // Interrupted once the package is being unpacked.
  const auto staging = [&] {
    for (const auto& entry : fs::directory_iterator(tmp))
      if (entry.path().filename().string().starts_with("updatezantor-")) return true;
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!staging() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  cli.Signal(SIGINT);
  EXPECT_EQ(cli.Wait(30000), 128 + SIGINT) << cli.err();

  const Json records = History();
  ASSERT_EQ(records.size(), 2u) << records.dump(1);
  EXPECT_EQ(records[1]["action"], "delete");
  EXPECT_EQ(records[1]["result"], "deleted");
  EXPECT_EQ(records[1]["package"], "audi");
  EXPECT_EQ(records[1]["packageVersion"], "V20.00");
  EXPECT_EQ(records[1]["language"], "EN");
  EXPECT_EQ(records[1]["source"], medium.rootString());
  EXPECT_EQ(records[0]["package"], "HUGE");
  EXPECT_EQ(records[0]["result"], "interrupted");
  EXPECT_EQ(records[0]["readBack"], "none");

  // A deletion that cannot be done is a failed record with its reason.
  ASSERT_EQ(Cli({"delete", "--yes", "audi/V20.00/EN"}, medium.rootString()).exitCode, 1);
  EXPECT_EQ(History().size(), 2u) << "nothing was tried: the card does not hold it";
}

TEST_F(RegisterCliTest, SigkillLeavesASoundDatabaseWithEveryFinishedRecord) {
  constexpr int kPackages = 40;
  for (int i = 0; i < kPackages; ++i) {
    const std::string name = "P" + std::to_string(100 + i);
    Pack(name, {{"Vehicles/" + name + "/V10.00/diag.bin", Noise(200000 + i)},
                {"Vehicles/" + name + "/V10.00/cfg_en.ini", "[VER_INFO]\r\n"}});
  }
  Medium medium(dir_.path() / "card");
  medium.WriteConfig("ZT0000000009");
  const std::string db = DatabasePath();
  // The records written so far, read as another program would.
  const auto count = [&]() -> int {
    sqlite3* handle = nullptr;
    int n = -1;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(handle, 5000);
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(handle, "SELECT count(*) FROM service_records", -1, &s, nullptr) ==
              SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int(s, 0);
      sqlite3_finalize(s);
    }
    sqlite3_close(handle);
    return n;
  };
  CliProcess cli({"local", "install", packages_.string()}, {medium.rootString()}, options_);
  ASSERT_TRUE(cli.started());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count() < 5 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cli.Signal(SIGKILL);
  cli.Wait(30000);
  const int written = count();
  ASSERT_GE(written, 5);
  ASSERT_LT(written, kPackages) << "the run ended before the kill; nothing was tested";

  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(handle, "PRAGMA integrity_check", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok");
  sqlite3_finalize(s);
  sqlite3_close(handle);

  // Every package that reached the card has its record, but for at most the
  // one under way when the program was killed; each record is whole.
  int onCard = 0;
  for (int i = 0; i < kPackages; ++i)
    onCard +=
        fs::exists(medium.VersionFolder("P" + std::to_string(100 + i), "V10.00") / "cfg_en.ini")
            ? 1
            : 0;
  const Json records = History();
  ASSERT_EQ(static_cast<int>(records.size()), written);
  EXPECT_GE(written, onCard - 1);
  EXPECT_LE(written, onCard);
  for (const Json& record : records) {
    EXPECT_EQ(record["result"], "installed");
    EXPECT_EQ(record["sha256"].get<std::string>().size(), 64u);
    EXPECT_TRUE(fs::exists(medium.VersionFolder(record["package"].get<std::string>(), "V10.00") /
                           "cfg_en.ini"))
        << record["package"];
  }
}

TEST_F(RegisterCliTest, CsvAndJsonExportsAgreeAndFiltersApply) {
  TmpfsMount small(1 << 20);
  if (!small.ok()) GTEST_SKIP() << small.skipReason();
  Medium(small.path()).WriteConfig("ZTFULL000001");
  Medium medium(dir_.path() / "card");
  medium.WriteConfig("ZT0000000001");
  Pack("BIG", {{"Vehicles/BIG/V10.00/diag.bin", Noise(1500 << 10)}});
  Pack("SMALL", {{"Vehicles/SMALL/V10.00/diag.bin", "s"}});
  // The full card refuses both packages before any copy (recorded as failed
  // attempts); the other takes them. Quoting itself is the register's own test.
  Cli({"local", "install", packages_.string()}, small.root());
  Cli({"local", "install", packages_.string()}, medium.rootString());

  const Json records = History();
  ASSERT_EQ(records.size(), 4u) << records.dump(1);
  const CliRun csv = RunCli({"history", "--csv"}, {}, options_);
  ASSERT_EQ(csv.exitCode, 0) << csv.err;
  const auto rows = ParseCsv(csv.out);
  ASSERT_EQ(rows.size(), records.size() + 1);
  const std::vector<std::string>& header = rows[0];
  ASSERT_EQ(header.size(), records[0].size());
  const std::vector<std::string> keys = {
      "id",           "recordedAt", "host",    "userName",       "serial",   "versionBefore",
      "versionAfter", "action",     "package", "packageVersion", "language", "size",
      "sha256",       "source",     "result",  "cause",          "readBack"};
  ASSERT_EQ(header.size(), keys.size());
  for (size_t r = 0; r < records.size(); ++r) {
    ASSERT_EQ(rows[r + 1].size(), keys.size()) << r;
    for (size_t c = 0; c < keys.size(); ++c) {
      const Json& value = records[r][keys[c]];
      EXPECT_EQ(rows[r + 1][c], value.is_string() ? value.get<std::string>() : value.dump())
          << header[c] << " of record " << r;
    }
  }

  EXPECT_EQ(History({"--serial", "ZTFULL000001"}).size(), 2u);
  EXPECT_EQ(History({"--serial", "nobody"}).size(), 0u);
  EXPECT_EQ(History({"--since", "2000-01-01"}).size(), 4u);
  EXPECT_EQ(History({"--since", "2999-01-01T00:00"}).size(), 0u);
  EXPECT_EQ(RunCli({"history", "--since", "soon"}, {}, options_).exitCode, 2);
  EXPECT_EQ(RunCli({"--json", "history", "--csv"}, {}, options_).exitCode, 2);
}

TEST_F(RegisterCliTest, AnOnlineUpdateIsRecordedWithTheServerAndTheDownloadedPackage) {
  Medium medium(dir_.path() / "card");
  medium.WriteConfig("ZT0000000042", "en", "V02.10").AddVehicle("Audi", "V1.00", {"en"});
  const fs::path served = dir_.path() / "served";
  const fs::path content = dir_.path() / "content" / "Vehicles" / "Audi" / "V1.10";
  WriteFile(content / "diag.bin", Noise(5000));
  WriteFile(content / "cfg_en.ini", "[VER_INFO]\r\ntitle=Audi\r\n");
  WriteFile(dir_.path() / "header.ini", "[VER_INFO]\r\ntitle=Audi\r\n");
  CliOptions pack;
  pack.program = std::string(ZANTOR_BIN_DIR) + "/updatezantor-pack";
  fs::create_directories(served);
  ASSERT_EQ(
      RunCli({"--lang", "en", "--info", "Audi", "--config", (dir_.path() / "header.ini").string(),
              (dir_.path() / "content").string(), (served / "Audi_V1.10_EN.zip").string()},
             {}, pack)
          .exitCode,
      0);
  WriteFile(dir_.path() / "accounts", "anna:pass-word-7:ZT0000000042\n");
  // Its own copy of the program: its DownLoad folder lies beside it.
  const fs::path program = dir_.path() / "program";
  fs::create_directories(program);
  for (const auto& entry : fs::directory_iterator(ZANTOR_BIN_DIR)) {
    const std::string name = entry.path().filename().string();
    if (name == "updatezantor-cli" || entry.path().extension() == ".plx")
      fs::copy_file(entry.path(), program / name);
  }

  for (const bool broken : {true, false}) {
    SCOPED_TRACE(broken ? "every download is refused" : "the update goes through");
    std::vector<std::string> args = {"--packages", served.string(), "--accounts",
                                     (dir_.path() / "accounts").string()};
    if (broken) args.insert(args.end(), {"--fault", "wrong-magic"});
    ServerProcess server(args);
    ASSERT_TRUE(server.ok()) << server.error();
    const fs::path downloads = dir_.path() / "cache" / "updatezantor" / "DownLoad";
    fs::remove_all(downloads);
    CliOptions options = options_;
    options.environment.emplace_back("XDG_CACHE_HOME", (dir_.path() / "cache").string());
    options.program = "/bin/sh";
    options.environment.emplace_back("UPDATEZANTOR_SERVER", server.address());
    options.environment.emplace_back("ZT_CLI", (program / "updatezantor-cli").string());
    const CliRun run = RunCli({"-c", "echo pass-word-7 | exec \"$ZT_CLI\" \"$@\"", "sh", "online",
                               "update", "--all", "--user", "anna", "--password-stdin"},
                              {medium.rootString()}, options);
    EXPECT_EQ(run.exitCode, broken ? 1 : 0) << run.err;
    const Json records = History({"--serial", "ZT0000000042"});
    ASSERT_EQ(records.size(), broken ? 1u : 2u) << records.dump(1);
    const Json& record = records[0];
    EXPECT_EQ(record["package"], "audi");
    EXPECT_EQ(record["packageVersion"], "V1.10");
    EXPECT_EQ(record["language"], "EN");
    EXPECT_EQ(record["source"], "127.0.0.1");
    EXPECT_EQ(record["versionBefore"], "V02.10");
    if (!broken) {
      EXPECT_EQ(record["result"], "installed");
      EXPECT_EQ(record["action"], "install");
      EXPECT_EQ(record["readBack"], "card");
      const fs::path downloaded = downloads / "audi_V1.10_EN.Zip";
      ASSERT_TRUE(fs::exists(downloaded));
      EXPECT_EQ(record["sha256"], FileSha256(downloaded.string()));
      EXPECT_EQ(record["size"], fs::file_size(downloaded));
    } else {
      EXPECT_EQ(record["result"], "failed");
      EXPECT_NE(record["cause"].get<std::string>().find("download"), std::string::npos)
          << record["cause"];
      EXPECT_EQ(record["readBack"], "none");
    }
  }
}

}  // namespace
}  // namespace zantor::test
