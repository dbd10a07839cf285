#include "core/service_register.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "core/sha256.h"
#include "platform/library_loader.h"
#include "platform/program_paths.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;

// SQLite and libpq are opened at the register's first use, not linked (and
// libcrypto for the packages' hashes likewise, in core/sha256): libpq alone
// brings Kerberos, LDAP and TLS, and the desktop program would load them all
// at every start for a register that most starts never touch. Each table is
// loaded once, by its first caller.
struct SqliteFunctions {
  int (*open)(const char*, sqlite3**, int, const char*) = nullptr;
  int (*close)(sqlite3*) = nullptr;
  const char* (*errmsg)(sqlite3*) = nullptr;
  int (*busyTimeout)(sqlite3*, int) = nullptr;
  int (*exec)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**) = nullptr;
  void (*free)(void*) = nullptr;
  int (*prepare)(sqlite3*, const char*, int, sqlite3_stmt**, const char**) = nullptr;
  int (*bindInt64)(sqlite3_stmt*, int, sqlite3_int64) = nullptr;
  int (*bindText)(sqlite3_stmt*, int, const char*, int, void (*)(void*)) = nullptr;
  int (*step)(sqlite3_stmt*) = nullptr;
  int (*reset)(sqlite3_stmt*) = nullptr;
  int (*finalize)(sqlite3_stmt*) = nullptr;
  const unsigned char* (*columnText)(sqlite3_stmt*, int) = nullptr;
  sqlite3_int64 (*columnInt64)(sqlite3_stmt*, int) = nullptr;
  bool loaded = false;
  std::string error;
};

const SqliteFunctions& Sql() {
  static const SqliteFunctions functions = LoadLibraryFunctions<SqliteFunctions>(
      "libsqlite3.so.0", [](const SymbolResolver& resolve, SqliteFunctions& f) {
        return resolve("sqlite3_open_v2", f.open) && resolve("sqlite3_close", f.close) &&
               resolve("sqlite3_errmsg", f.errmsg) &&
               resolve("sqlite3_busy_timeout", f.busyTimeout) && resolve("sqlite3_exec", f.exec) &&
               resolve("sqlite3_free", f.free) && resolve("sqlite3_prepare_v2", f.prepare) &&
               resolve("sqlite3_bind_int64", f.bindInt64) &&
               resolve("sqlite3_bind_text", f.bindText) && resolve("sqlite3_step", f.step) &&
               resolve("sqlite3_reset", f.reset) && resolve("sqlite3_finalize", f.finalize) &&
               resolve("sqlite3_column_text", f.columnText) &&
               resolve("sqlite3_column_int64", f.columnInt64);
      });
  return functions;
}

struct PqFunctions {
  PGconn* (*connect)(const char* const*, const char* const*, int) = nullptr;
  ConnStatusType (*status)(const PGconn*) = nullptr;
  char* (*errorMessage)(const PGconn*) = nullptr;
  void (*finish)(PGconn*) = nullptr;
  PQnoticeProcessor (*setNoticeProcessor)(PGconn*, PQnoticeProcessor, void*) = nullptr;
  PGresult* (*exec)(PGconn*, const char*) = nullptr;
  PGresult* (*execParams)(PGconn*, const char*, int, const Oid*, const char* const*, const int*,
                          const int*, int) = nullptr;
  void (*clear)(PGresult*) = nullptr;
  ExecStatusType (*resultStatus)(const PGresult*) = nullptr;
  char* (*resultErrorMessage)(const PGresult*) = nullptr;
  int (*ntuples)(const PGresult*) = nullptr;
  char* (*getvalue)(const PGresult*, int, int) = nullptr;
  bool loaded = false;
  std::string error;
};

const PqFunctions& Pq() {
  static const PqFunctions functions = LoadLibraryFunctions<PqFunctions>(
      "libpq.so.5", [](const SymbolResolver& resolve, PqFunctions& f) {
        return resolve("PQconnectdbParams", f.connect) && resolve("PQstatus", f.status) &&
               resolve("PQerrorMessage", f.errorMessage) && resolve("PQfinish", f.finish) &&
               resolve("PQsetNoticeProcessor", f.setNoticeProcessor) && resolve("PQexec", f.exec) &&
               resolve("PQexecParams", f.execParams) && resolve("PQclear", f.clear) &&
               resolve("PQresultStatus", f.resultStatus) &&
               resolve("PQresultErrorMessage", f.resultErrorMessage) &&
               resolve("PQntuples", f.ntuples) && resolve("PQgetvalue", f.getvalue);
      });
  return functions;
}

// The columns both databases hold, in export order; the local one adds "sent".
const std::vector<std::string> kColumns = {
    "id",       "recorded_at",     "host",          "user_name",
    "serial",   "version_before",  "version_after", "action",
    "package",  "package_version", "language",      "size",
    "sha256",   "source",          "result",        "cause",
    "read_back"};

constexpr const char* kLocalSchema =
    "CREATE TABLE IF NOT EXISTS service_records ("
    " id TEXT PRIMARY KEY, recorded_at TEXT NOT NULL, host TEXT NOT NULL,"
    " user_name TEXT NOT NULL, serial TEXT NOT NULL, version_before TEXT NOT NULL,"
    " version_after TEXT NOT NULL, action TEXT NOT NULL, package TEXT NOT NULL,"
    " package_version TEXT NOT NULL, language TEXT NOT NULL, size BIGINT NOT NULL,"
    " sha256 TEXT NOT NULL, source TEXT NOT NULL, result TEXT NOT NULL,"
    " cause TEXT NOT NULL, read_back TEXT NOT NULL, sent INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS service_records_unsent ON service_records(sent) WHERE sent = 0;"
    "CREATE INDEX IF NOT EXISTS service_records_serial ON service_records(serial, recorded_at);";

constexpr const char* kSharedSchema =
    "CREATE TABLE IF NOT EXISTS service_records ("
    " id TEXT PRIMARY KEY, recorded_at TEXT NOT NULL, host TEXT NOT NULL,"
    " user_name TEXT NOT NULL, serial TEXT NOT NULL, version_before TEXT NOT NULL,"
    " version_after TEXT NOT NULL, action TEXT NOT NULL, package TEXT NOT NULL,"
    " package_version TEXT NOT NULL, language TEXT NOT NULL, size BIGINT NOT NULL,"
    " sha256 TEXT NOT NULL, source TEXT NOT NULL, result TEXT NOT NULL,"
    " cause TEXT NOT NULL, read_back TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS service_records_serial ON service_records(serial, recorded_at);";

std::vector<std::string> Fields(const ServiceRecord& r) {
  return {r.id,           r.when,   r.host,    r.user,           r.serial,   r.versionBefore,
          r.versionAfter, r.action, r.package, r.packageVersion, r.language, std::to_string(r.size),
          r.sha256,       r.source, r.result,  r.cause,          r.readBack};
}

ServiceRecord FromFields(const std::vector<std::string>& f) {
  ServiceRecord r;
  r.id = f[0];
  r.when = f[1];
  r.host = f[2];
  r.user = f[3];
  r.serial = f[4];
  r.versionBefore = f[5];
  r.versionAfter = f[6];
  r.action = f[7];
  r.package = f[8];
  r.packageVersion = f[9];
  r.language = f[10];
  r.size = std::strtoull(f[11].c_str(), nullptr, 10);
  r.sha256 = f[12];
  r.source = f[13];
  r.result = f[14];
  r.cause = f[15];
  r.readBack = f[16];
  return r;
}

std::string ColumnList() {
  std::string list;
  for (const std::string& c : kColumns) list += (list.empty() ? "" : ", ") + c;
  return list;
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string UserName() {
  // Records are written from workers: the reentrant form.
  passwd entry{};
  passwd* pw = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &pw) == 0 && pw != nullptr &&
      pw->pw_name != nullptr)
    return pw->pw_name;
  if (const char* user = std::getenv("USER")) return user;
  return std::to_string(geteuid());
}

std::string Hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

}  // namespace

std::string LocalRegisterPath() { return UserDataFolder() + "register.db"; }

std::string SharedRegisterUri() {
  const char* uri = std::getenv("UPDATEZANTOR_REGISTER");
  return uri != nullptr ? uri : "";
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string NewRecordId() {
  std::array<unsigned char, 16> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0)
      got += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR)
      break;
  }
  return Hex(bytes.data(), bytes.size());
}

std::string FileSha256(const std::string& path, const std::function<bool()>& stopped) {
  Sha256 hash;
  if (!hash.valid()) return {};
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return {};
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    if (stopped && stopped()) return {};
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n > 0 && !hash.Update(buffer.data(), n)) return {};
    if (n < buffer.size()) break;
  }
  if (std::ferror(file.get())) return {};
  return hash.HexDigest();
}

std::optional<std::string> NormalizeSince(const std::string& text) {
  static const std::regex kDate(R"(\d{4}-\d{2}-\d{2})");
  static const std::regex kTime(R"((\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2})(:\d{2})?Z?)");
  std::smatch match;
  if (std::regex_match(text, kDate)) return text + "T00:00:00Z";
  if (std::regex_match(text, match, kTime)) {
    return match[1].str() + "T" + match[2].str() + (match[3].matched ? match[3].str() : ":00") +
           "Z";
  }
  return std::nullopt;
}

const std::vector<std::string>& RecordColumns() { return kColumns; }

std::string RecordField(const ServiceRecord& record, const std::string& column) {
  const std::vector<std::string> fields = Fields(record);
  for (size_t i = 0; i < kColumns.size(); ++i)
    if (kColumns[i] == column) return fields[i];
  return {};
}

std::string CsvLine(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += ',';
    const std::string& f = fields[i];
    if (f.find_first_of(",\"\r\n") == std::string::npos) {
      line += f;
      continue;
    }
    line += '"';
    for (char c : f) {
      if (c == '"') line += '"';
      line += c;
    }
    line += '"';
  }
  return line;
}

std::string RecordsCsv(const std::vector<ServiceRecord>& records) {
  std::string text = CsvLine(kColumns) + "\r\n";
  for (const ServiceRecord& record : records) text += CsvLine(Fields(record)) + "\r\n";
  return text;
}

// ---------------------------------------------------------------------------

struct ServiceRegister::Local {
  sqlite3* db = nullptr;
  ~Local() { Sql().close(db); }
};

struct ServiceRegister::Shared {
  PGconn* connection = nullptr;
  ~Shared() { Pq().finish(connection); }
};

ServiceRegister::ServiceRegister(std::string localPath, std::optional<std::string> sharedUri)
    : localPath_(localPath.empty() ? LocalRegisterPath() : std::move(localPath)),
      sharedUri_(sharedUri ? *sharedUri : SharedRegisterUri()) {}

ServiceRegister::~ServiceRegister() {
  delete local_;
  delete shared_;
}

bool ServiceRegister::OpenLocal() {
  if (local_ != nullptr) return true;
  if (!Sql().loaded) {
    error_ = "SQLite cannot be loaded: " + Sql().error;
    return false;
  }
  std::error_code ec;
  const fs::path folder = fs::path(localPath_).parent_path();
  if (!folder.empty() && !fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) {
      error_ = "cannot create " + folder.string() + ": " + ec.message();
      return false;
    }
  }
  // The register names cards and users: only its owner reads it.
  if (!folder.empty()) ::chmod(folder.c_str(), 0700);
  // Made here, so it never exists with looser permissions (the journal
  // files take the database file's).
  if (const int fd = ::open(localPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  auto local = std::make_unique<Local>();
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (Sql().open(localPath_.c_str(), &local->db, flags, nullptr) != SQLITE_OK) {
    error_ = "cannot open " + localPath_ + ": " +
             (local->db ? Sql().errmsg(local->db) : "out of memory");
    return false;
  }
  // Several programs may write at once (the desktop program and a script);
  // each waits for the other's transaction.
  Sql().busyTimeout(local->db, 10000);
  char* message = nullptr;
  // Switching a new file to WAL takes it whole for a moment, and SQLite
  // answers a second program "busy" at once there, without waiting.
  const auto setup = [&](const char* sql) {
    int rc = SQLITE_BUSY;
    for (int attempt = 0; attempt < 200; ++attempt) {
      Sql().free(message);
      message = nullptr;
      rc = Sql().exec(local->db, sql, nullptr, nullptr, &message);
      if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return rc == SQLITE_OK;
  };
  if (!setup("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;") || !setup(kLocalSchema)) {
    error_ = "cannot prepare " + localPath_ + ": " + (message ? message : "unknown error");
    Sql().free(message);
    return false;
  }
  local_ = local.release();
  return true;
}

bool ServiceRegister::OpenShared() {
  if (sharedUri_.empty()) return false;
  if (shared_ != nullptr && Pq().status(shared_->connection) == CONNECTION_OK) return true;
  if (!Pq().loaded) {
    sharedError_ = "libpq cannot be loaded: " + Pq().error;
    return false;
  }
  delete shared_;
  shared_ = nullptr;
  // A server that cannot be reached must not hold up the install for long.
  const char* keys[] = {"dbname", "connect_timeout", "application_name", nullptr};
  const char* values[] = {sharedUri_.c_str(), "5", "updatezantor", nullptr};
  auto shared = std::make_unique<Shared>();
  shared->connection = Pq().connect(keys, values, 1);
  if (shared->connection == nullptr || Pq().status(shared->connection) != CONNECTION_OK) {
    sharedError_ = shared->connection ? Pq().errorMessage(shared->connection) : "out of memory";
    while (!sharedError_.empty() && sharedError_.back() == '\n') sharedError_.pop_back();
    sharedFailedAt_ = std::chrono::steady_clock::now();
    return false;
  }
  Pq().setNoticeProcessor(
      shared->connection, [](void*, const char*) {}, nullptr);
  // Two PCs creating the table at once would collide in the catalogue; the
  // lock makes the second wait and then find it.
  PGresult* result = Pq().exec(shared->connection, "SELECT pg_advisory_lock(7306251); ");
  Pq().clear(result);
  result = Pq().exec(shared->connection, kSharedSchema);
  const bool ok = Pq().resultStatus(result) == PGRES_COMMAND_OK;
  if (!ok) sharedError_ = Pq().resultErrorMessage(result);
  Pq().clear(result);
  Pq().clear(Pq().exec(shared->connection, "SELECT pg_advisory_unlock(7306251);"));
  if (!ok) return false;
  sharedError_.clear();
  shared_ = shared.release();
  return true;
}

bool ServiceRegister::Add(ServiceRecord record) {
  if (record.id.empty()) record.id = NewRecordId();
  if (record.when.empty()) record.when = UtcNow();
  if (record.host.empty()) record.host = HostName();
  if (record.user.empty()) record.user = UserName();
  if (!OpenLocal()) return false;
  std::string sql = "INSERT INTO service_records (" + ColumnList() + ", sent) VALUES (";
  for (size_t i = 0; i < kColumns.size(); ++i) sql += "?,";
  sql += "0)";
  sqlite3_stmt* statement = nullptr;
  if (Sql().prepare(local_->db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    error_ = Sql().errmsg(local_->db);
    return false;
  }
  const std::vector<std::string> fields = Fields(record);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (kColumns[i] == "size") {
      Sql().bindInt64(statement, static_cast<int>(i + 1), static_cast<sqlite3_int64>(record.size));
    } else {
      Sql().bindText(statement, static_cast<int>(i + 1), fields[i].c_str(),
                     static_cast<int>(fields[i].size()), SQLITE_TRANSIENT);
    }
  }
  // One statement outside any open transaction is a transaction of its own.
  // Busy past the wait only while another program opens the file: again.
  int step = SQLITE_BUSY;
  for (int attempt = 0; attempt < 200; ++attempt) {
    step = Sql().step(statement);
    if (step != SQLITE_BUSY && step != SQLITE_LOCKED) break;
    Sql().reset(statement);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Sql().finalize(statement);
  if (step != SQLITE_DONE) {
    error_ = "cannot write to " + localPath_ + ": " + Sql().errmsg(local_->db);
    return false;
  }
  // Each record would otherwise wait out the connect timeout again; the
  // unsent ones go with a later record, or the next query.
  const bool pausing = sharedFailedAt_ != std::chrono::steady_clock::time_point{} &&
                       std::chrono::steady_clock::now() - sharedFailedAt_ < kSharedRetryPause;
  if (!sharedUri_.empty() && !pausing) SendUnsent();
  return true;
}

std::optional<size_t> ServiceRegister::SendUnsent() {
  if (sharedUri_.empty() || !OpenLocal() || !OpenShared()) return std::nullopt;
  const std::string select = "SELECT " + ColumnList() + " FROM service_records WHERE sent = 0";
  sqlite3_stmt* statement = nullptr;
  if (Sql().prepare(local_->db, select.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    error_ = Sql().errmsg(local_->db);
    return std::nullopt;
  }
  std::vector<ServiceRecord> unsent;
  while (Sql().step(statement) == SQLITE_ROW) {
    std::vector<std::string> fields;
    for (int c = 0; c < static_cast<int>(kColumns.size()); ++c) {
      const unsigned char* text = Sql().columnText(statement, c);
      fields.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    unsent.push_back(FromFields(fields));
  }
  Sql().finalize(statement);

  std::string insert = "INSERT INTO service_records (" + ColumnList() + ") VALUES (";
  for (size_t i = 0; i < kColumns.size(); ++i)
    insert += "$" + std::to_string(i + 1) + (kColumns[i] == "size" ? "::bigint" : "") +
              (i + 1 < kColumns.size() ? "," : ")");
  insert += " ON CONFLICT (id) DO NOTHING";
  size_t sent = 0;
  for (const ServiceRecord& record : unsent) {
    const std::vector<std::string> fields = Fields(record);
    std::vector<const char*> values;
    values.reserve(fields.size());
    for (const std::string& f : fields) values.push_back(f.c_str());
    PGresult* result =
        Pq().execParams(shared_->connection, insert.c_str(), static_cast<int>(values.size()),
                        nullptr, values.data(), nullptr, nullptr, 0);
    const bool ok = Pq().resultStatus(result) == PGRES_COMMAND_OK;
    if (!ok) sharedError_ = Pq().resultErrorMessage(result);
    Pq().clear(result);
    // Not marked: the next record tries again. A record the server already
    // has (sent by another program that read it too) is no second record.
    if (!ok) return sent;
    sqlite3_stmt* mark = nullptr;
    if (Sql().prepare(local_->db, "UPDATE service_records SET sent = 1 WHERE id = ?", -1, &mark,
                      nullptr) == SQLITE_OK) {
      Sql().bindText(mark, 1, record.id.c_str(), -1, SQLITE_TRANSIENT);
      Sql().step(mark);
    }
    Sql().finalize(mark);
    ++sent;
  }
  return sent;
}

namespace {

std::string WhereClause(const RecordFilter& filter, bool postgres,
                        std::vector<std::string>& values) {
  std::string where;
  auto add = [&](const char* column, const char* op, const std::string& value) {
    values.push_back(value);
    where += where.empty() ? " WHERE " : " AND ";
    where += std::string(column) + " " + op + " " +
             (postgres ? "$" + std::to_string(values.size()) : std::string("?"));
  };
  if (filter.serial) add("serial", "=", *filter.serial);
  if (filter.since) add("recorded_at", ">=", *filter.since);
  return where;
}

}  // namespace

std::vector<ServiceRecord> ServiceRegister::QueryLocal(const RecordFilter& filter) {
  std::vector<ServiceRecord> records;
  if (!OpenLocal()) return records;
  std::vector<std::string> values;
  const std::string sql = "SELECT " + ColumnList() + " FROM service_records" +
                          WhereClause(filter, false, values) +
                          " ORDER BY recorded_at DESC, rowid DESC";
  sqlite3_stmt* statement = nullptr;
  if (Sql().prepare(local_->db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    error_ = Sql().errmsg(local_->db);
    return records;
  }
  for (size_t i = 0; i < values.size(); ++i)
    Sql().bindText(statement, static_cast<int>(i + 1), values[i].c_str(), -1, SQLITE_TRANSIENT);
  while (Sql().step(statement) == SQLITE_ROW) {
    std::vector<std::string> fields;
    for (int c = 0; c < static_cast<int>(kColumns.size()); ++c) {
      const unsigned char* text = Sql().columnText(statement, c);
      fields.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    records.push_back(FromFields(fields));
  }
  Sql().finalize(statement);
  return records;
}

std::vector<ServiceRecord> ServiceRegister::Query(const RecordFilter& filter, bool* fromShared) {
  if (fromShared) *fromShared = false;
  if (!sharedUri_.empty()) {
    // This PC's records that have not reached the server yet go first.
    SendUnsent();
    if (OpenShared()) {
      std::vector<std::string> values;
      const std::string sql = "SELECT " + ColumnList() + " FROM service_records" +
                              WhereClause(filter, true, values) +
                              " ORDER BY recorded_at DESC, id DESC";
      std::vector<const char*> params;
      params.reserve(values.size());
      for (const std::string& v : values) params.push_back(v.c_str());
      PGresult* result =
          Pq().execParams(shared_->connection, sql.c_str(), static_cast<int>(params.size()),
                          nullptr, params.data(), nullptr, nullptr, 0);
      if (Pq().resultStatus(result) == PGRES_TUPLES_OK) {
        std::vector<ServiceRecord> records;
        records.reserve(static_cast<size_t>(Pq().ntuples(result)));
        for (int row = 0; row < Pq().ntuples(result); ++row) {
          std::vector<std::string> fields;
          fields.reserve(kColumns.size());
          for (int c = 0; c < static_cast<int>(kColumns.size()); ++c)
            fields.emplace_back(Pq().getvalue(result, row, c));
          records.push_back(FromFields(fields));
        }
        Pq().clear(result);
        if (fromShared) *fromShared = true;
        return records;
      }
      sharedError_ = Pq().resultErrorMessage(result);
      Pq().clear(result);
    }
  }
  return QueryLocal(filter);
}

size_t ServiceRegister::UnsentCount() {
  if (!OpenLocal()) return 0;
  sqlite3_stmt* statement = nullptr;
  size_t count = 0;
  if (Sql().prepare(local_->db, "SELECT count(*) FROM service_records WHERE sent = 0", -1,
                    &statement, nullptr) == SQLITE_OK &&
      Sql().step(statement) == SQLITE_ROW)
    count = static_cast<size_t>(Sql().columnInt64(statement, 0));
  Sql().finalize(statement);
  return count;
}

}  // namespace zantor
