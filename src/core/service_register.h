// The service register: one record per install, reinstall, delete and failed
// attempt, so a workshop can tell what a card got, when, from where, and
// whether it checked out.
//
// Records go first into a local SQLite database (WAL, one transaction per
// record). With UPDATEZANTOR_REGISTER=postgresql://... the same records are
// also sent to a PostgreSQL server that several PCs share: every record the
// local database has not sent yet goes there after each new record, with its
// id (chosen on the PC) keeping each one there exactly once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zantor {

// The values of ServiceRecord::result.
namespace record_result {
inline constexpr const char* kInstalled = "installed";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kDeleted = "deleted";
inline constexpr const char* kInterrupted = "interrupted";
}  // namespace record_result

// The values of ServiceRecord::action.
namespace record_action {
inline constexpr const char* kInstall = "install";
inline constexpr const char* kReinstall = "reinstall";
inline constexpr const char* kDelete = "delete";
}  // namespace record_action

struct ServiceRecord {
  std::string id;             // 32 lower-case hex digits; filled by Add when empty
  std::string when;           // UTC, "2026-12-31T21:56:59Z"; filled by Add when empty
  std::string host;           // the PC's host name; filled by Add when empty
  std::string user;           // the user's login name; filled by Add when empty
  std::string serial;         // the card's
  std::string versionBefore;  // the device program's version before and after
  std::string versionAfter;
  std::string action;   // record_action
  std::string package;  // name, version and language of the package
  std::string packageVersion;
  std::string language;
  uint64_t size = 0;     // bytes of the package file
  std::string sha256;    // of the package file, lower-case hex; empty when unknown
  std::string source;    // server host, or local folder
  std::string result;    // record_result
  std::string cause;     // why it failed; empty when it did not
  std::string readBack;  // "card", "cache" or "none"
};

// How long Add leaves a shared register alone after it could not be reached.
inline constexpr std::chrono::seconds kSharedRetryPause{30};

struct RecordFilter {
  std::optional<std::string> serial;
  std::optional<std::string> since;  // records at or after this ISO 8601 time (or date)
};

// $XDG_DATA_HOME/updatezantor/register.db ($HOME/.local/share when unset).
std::string LocalRegisterPath();

// The shared register's URI (UPDATEZANTOR_REGISTER); empty when none.
std::string SharedRegisterUri();

// "2026-12-31T21:56:59Z" for now.
std::string UtcNow();

// 128 random bits as 32 hex digits.
std::string NewRecordId();

// The SHA-256 of a file as lower-case hex; empty when it cannot be read, or
// when `stopped` (checked between blocks of a megabyte) turns true.
std::string FileSha256(const std::string& path, const std::function<bool()>& stopped = {});

// A "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM[:SS][Z]" time, as records compare it;
// nothing when `text` is neither.
std::optional<std::string> NormalizeSince(const std::string& text);

// The local database plus, when configured, the shared one. Not copied; one
// per thread that writes.
class ServiceRegister {
 public:
  // `localPath` empty: LocalRegisterPath(); `sharedUri` nullopt: SharedRegisterUri().
  explicit ServiceRegister(std::string localPath = {},
                           std::optional<std::string> sharedUri = std::nullopt);
  ~ServiceRegister();
  ServiceRegister(const ServiceRegister&) = delete;
  ServiceRegister& operator=(const ServiceRegister&) = delete;

  // Stores `record` locally in one transaction (filling id, when, host and
  // user when empty), then sends every unsent record to the shared register
  // (not tried again for kSharedRetryPause after it could not be reached, so
  // a run of records waits for an unreachable server once).
  // False when the local database could not take it (see error()); a shared
  // register that cannot be reached is not an error (see sharedError()).
  bool Add(ServiceRecord record);

  // Sends every record the shared register has not got yet; the number sent,
  // or nothing when it cannot be reached (or none is configured).
  std::optional<size_t> SendUnsent();

  // Newest first. With a shared register that answers, its records (every
  // PC's); else the local ones. `fromShared` tells which.
  std::vector<ServiceRecord> Query(const RecordFilter& filter, bool* fromShared = nullptr);
  // Only the local database's records, newest first.
  std::vector<ServiceRecord> QueryLocal(const RecordFilter& filter);

  // Local records not sent yet.
  size_t UnsentCount();

  const std::string& localPath() const { return localPath_; }
  const std::string& sharedUri() const { return sharedUri_; }
  const std::string& error() const { return error_; }
  const std::string& sharedError() const { return sharedError_; }

 private:
  struct Local;
  struct Shared;
  bool OpenLocal();
  bool OpenShared();

  std::string localPath_;
  std::string sharedUri_;
  std::string error_;
  std::string sharedError_;
  // When the last connection to the shared register failed (zero: none did).
  std::chrono::steady_clock::time_point sharedFailedAt_{};
  Local* local_ = nullptr;
  Shared* shared_ = nullptr;
};

// The columns in the order of both the CSV and the JSON export.
const std::vector<std::string>& RecordColumns();
// The record's value in the column (size as decimal text).
std::string RecordField(const ServiceRecord& record, const std::string& column);
// One CSV line (RFC 4180 quoting), without the line end.
std::string CsvLine(const std::vector<std::string>& fields);
// The CSV export of `records`: a header line of the columns, then one line
// per record, each ended by CR LF.
std::string RecordsCsv(const std::vector<ServiceRecord>& records);

}  // namespace zantor
