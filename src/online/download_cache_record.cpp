#include "online/download_cache_record.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/sha256.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"

namespace zantor {
namespace {

// The record of what `hash` was given; nothing when hashing failed.
std::optional<DownloadRecord> RecordOf(Sha256& hash) {
  DownloadRecord record;
  record.size = hash.size();
  record.sha256 = hash.HexDigest();
  if (record.sha256.empty()) return std::nullopt;
  return record;
}

constexpr size_t kHashDigits = 64;
constexpr size_t kMaxRecordBytes = 256;
constexpr size_t kReadBlock = 1 << 20;

// The file itself, never where a link in its place points.
UniqueFd OpenNoFollow(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  UniqueFd file(fd);
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  const int status = ::fcntl(file.get(), F_GETFL);
  if (status >= 0) ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK);
  return file;
}

std::optional<uint64_t> RegularSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool IsLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string DownloadRecordPath(const std::string& path) { return path + kDownloadRecordSuffix; }

std::optional<DownloadRecord> HashFile(const std::string& path, const std::atomic<bool>* cancel) {
  // Without libcrypto nothing is recorded, so nothing is used unproven.
  Sha256 hash;
  if (!hash.valid()) return std::nullopt;
  UniqueFd file = OpenNoFollow(path);
  if (!file.valid()) return std::nullopt;
  std::vector<unsigned char> block(kReadBlock);
  for (;;) {
    if (cancel != nullptr && cancel->load()) return std::nullopt;
    const ssize_t got = ReadSome(file.get(), block.data(), block.size());
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    if (!hash.Update(block.data(), static_cast<size_t>(got))) return std::nullopt;
  }
  return RecordOf(hash);
}

TrailingHasher::TrailingHasher(const std::string& path) {
  UniqueFd file = OpenNoFollow(path);
  if (!file.valid()) return;
  try {
    thread_ = std::thread([this, fd = file.Release()] { Run(fd); });
  } catch (const std::system_error&) {
    // No thread: Finish() gives nothing, and the package is fetched again next time.
  }
}

TrailingHasher::~TrailingHasher() { Stop(true); }

void TrailingHasher::Grown() {
  bool wake = false;
  {
    MutexLock lock(mutex_);
    grown_ = true;
    wake = waiting_;
  }
  // Most calls find the thread still hashing: no wake-up then.
  if (wake) changed_.NotifyOne();
}

std::optional<DownloadRecord> TrailingHasher::Finish() {
  if (!thread_.joinable()) return std::nullopt;
  Stop(false);
  return result_;
}

void TrailingHasher::Stop(bool abandon) {
  if (abandon) abandoning_.store(true);
  {
    MutexLock lock(mutex_);
    ended_ = true;
    abandoned_ = abandoned_ || abandon;
  }
  changed_.NotifyOne();
  if (thread_.joinable()) thread_.join();
}

void TrailingHasher::Run(int fd) {
  UniqueFd file(fd);
  Sha256 hash;
  if (!hash.valid()) return;
  std::vector<unsigned char> block(kReadBlock);
  uint64_t offset = 0;
  for (;;) {
    if (abandoning_.load()) return;
    const ssize_t got = ::pread(file.get(), block.data(), block.size(), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return;
    if (got > 0) {
      if (!hash.Update(block.data(), static_cast<size_t>(got))) return;
      offset += static_cast<uint64_t>(got);
      continue;
    }
    // At the end of what is written so far. Every write is followed by
    // Grown(), so once the writer has ended and nothing grew since this
    // read began, the file is hashed whole.
    MutexLock lock(mutex_);
    while (!grown_ && !ended_) {
      waiting_ = true;
      changed_.Wait(mutex_);
      waiting_ = false;
    }
    if (abandoned_) return;
    if (grown_) {
      grown_ = false;
      continue;
    }
    break;
  }
  result_ = RecordOf(hash);
}

std::string FormatDownloadRecord(const DownloadRecord& record) {
  return "sha256 " + record.sha256 + "\nsize " + std::to_string(record.size) + "\n";
}

std::optional<DownloadRecord> ParseDownloadRecord(std::string_view text) {
  constexpr std::string_view kHashKey = "sha256 ";
  constexpr std::string_view kSizeKey = "size ";
  if (!text.starts_with(kHashKey)) return std::nullopt;
  text.remove_prefix(kHashKey.size());
  if (text.size() < kHashDigits + 1 || text[kHashDigits] != '\n') return std::nullopt;
  DownloadRecord record;
  record.sha256 = std::string(text.substr(0, kHashDigits));
  if (!IsLowerHex(record.sha256)) return std::nullopt;
  text.remove_prefix(kHashDigits + 1);
  if (!text.starts_with(kSizeKey) || !text.ends_with('\n')) return std::nullopt;
  text.remove_prefix(kSizeKey.size());
  text.remove_suffix(1);
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (record.size > (UINT64_MAX - digit) / 10) return std::nullopt;
    record.size = record.size * 10 + digit;
  }
  return record;
}

bool WriteDownloadRecord(const std::string& path, const DownloadRecord& record,
                         std::string* error) {
  AtomicReplaceOptions options;
  options.mode = 0600;
  // Not flushed: that would wait for the package itself to reach the disk
  // (see Commit in the download worker). A record lost to a power cut only
  // means the package is fetched again.
  options.durable = false;
  return ReplaceFileAtomically(DownloadRecordPath(path), FormatDownloadRecord(record), options,
                               error);
}

std::optional<DownloadRecord> ReadDownloadRecord(const std::string& path) {
  UniqueFd file = OpenNoFollow(DownloadRecordPath(path));
  if (!file.valid()) return std::nullopt;
  char text[kMaxRecordBytes + 1];
  size_t have = 0;
  while (have < sizeof text) {
    const ssize_t got = ReadSome(file.get(), text + have, sizeof text - have);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  if (have > kMaxRecordBytes) return std::nullopt;
  return ParseDownloadRecord(std::string_view(text, have));
}

bool MatchesDownloadRecord(const std::string& path, const std::atomic<bool>* cancel) {
  const std::optional<DownloadRecord> record = ReadDownloadRecord(path);
  if (!record || RegularSize(path) != record->size) return false;
  return HashFile(path, cancel) == record;
}

}  // namespace zantor
