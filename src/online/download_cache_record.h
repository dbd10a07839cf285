// What a complete download in the DownLoad folder was when it arrived: its
// SHA-256 and size, kept beside it in "<package>.sha256". A package is used
// again only while it still matches, so a file that was changed, damaged or
// put there by anyone but the download is fetched afresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/mutex.h"

namespace zantor {

inline constexpr const char* kDownloadRecordSuffix = ".sha256";

struct DownloadRecord {
  uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
  bool operator==(const DownloadRecord&) const = default;
};

// The record of the package file `path`: path + ".sha256".
std::string DownloadRecordPath(const std::string& path);

// The SHA-256 and size of the regular file `path` (a link is not followed);
// nothing when it cannot be read to its end, or `cancel` was set meanwhile.
std::optional<DownloadRecord> HashFile(const std::string& path,
                                       const std::atomic<bool>* cancel = nullptr);

// Hashes a file while it is being written, on a thread of its own: from its
// first byte, following the writer, so that the hash is ready as soon as the
// last byte is, and the download thread spends no time on it.
class TrailingHasher {
 public:
  // Starts on `path` (a regular file, not followed through a link). A hasher
  // that cannot open it, or without libcrypto, finishes with nothing.
  explicit TrailingHasher(const std::string& path);
  // Stops at once; what was hashed is dropped.
  ~TrailingHasher();
  TrailingHasher(const TrailingHasher&) = delete;
  TrailingHasher& operator=(const TrailingHasher&) = delete;

  // The writer has written more of the file.
  void Grown();
  // Everything is written: hashes the rest, and gives the file's record
  // (nothing when a read failed).
  std::optional<DownloadRecord> Finish();

 private:
  void Run(int fd);
  void Stop(bool abandon);

  Mutex mutex_;
  CondVar changed_;
  bool grown_ GUARDED_BY(mutex_) = false;
  bool ended_ GUARDED_BY(mutex_) = false;
  bool abandoned_ GUARDED_BY(mutex_) = false;
  bool waiting_ GUARDED_BY(mutex_) = false;  // the thread waits for more
  std::atomic<bool> abandoning_{false};      // seen between reads, so a stop is prompt
  std::optional<DownloadRecord> result_;     // written by the thread, read after its join
  std::thread thread_;
};

// "sha256 HEX\nsize DECIMAL\n", and back. Parsing is strict: anything else,
// or a hash that is not 64 lower-case hex digits, gives nothing.
std::string FormatDownloadRecord(const DownloadRecord& record);
std::optional<DownloadRecord> ParseDownloadRecord(std::string_view text);

// Writes the record of `path` atomically, owner-only. False with `error`.
bool WriteDownloadRecord(const std::string& path, const DownloadRecord& record,
                         std::string* error = nullptr);

// The record of `path`, when there is a readable and well-formed one.
std::optional<DownloadRecord> ReadDownloadRecord(const std::string& path);

// True when `path` has a record and still holds exactly what it names: the
// size first (cheap), then the hash of every byte.
bool MatchesDownloadRecord(const std::string& path, const std::atomic<bool>* cancel = nullptr);

}  // namespace zantor
