// What a complete download in the DownLoad folder was when it arrived: its
// SHA-256 and size, kept beside it in "<package>.sha256". A package is used
// again only while it still matches, so a file that was changed, damaged or
// put there by anyone but the download is fetched afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
// nothing when it cannot be read to its end.
std::optional<DownloadRecord> HashFile(const std::string& path);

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
bool MatchesDownloadRecord(const std::string& path);

}  // namespace zantor
