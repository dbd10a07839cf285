#include "install/read_back.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <limits>
#include <new>
#include <system_error>
#include <thread>

#include "install/file_io.h"
#include "platform/mutex.h"

namespace zantor::install_detail {
namespace {

constexpr size_t kReadBuffer = 1 << 20;
constexpr uint64_t kParallelBytes = 8ull << 20;  // smaller lists are not worth a thread

// Reads `fd` to its end; the byte count and CRC-32 of what came.
bool ReadWhole(int fd, std::vector<unsigned char>& buffer, uint64_t& size, uint32_t& crc,
               const std::function<bool()>& cancelled, bool& stopped,
               const std::function<void(uint64_t)>& onBytes = {}) {
  uLong sum = crc32_z(0L, Z_NULL, 0);
  size = 0;
  for (;;) {
    // Asked once per buffer, so a cancel takes effect within a large file too. `stopped` lets the
    // caller tell it from a read error, as both return false.
    if (cancelled && cancelled()) {
      stopped = true;
      return false;
    }
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    sum = crc32_z(sum, buffer.data(), static_cast<size_t>(n));
    size += static_cast<uint64_t>(n);
    if (onBytes) onBytes(static_cast<uint64_t>(n));
  }
  crc = static_cast<uint32_t>(sum);
  return true;
}

enum class Outcome { kSame, kDiffers, kCancelled };

// Opens `file` for reading; below its root folder by folder, none of them
// nor the file itself a symbolic link.
UniqueFd OpenExpected(const ExpectedFile& file) {
  constexpr int kRead = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  if (file.root.empty()) return UniqueFd(::open(file.path.c_str(), kRead));
  UniqueFd folder(::open(file.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::filesystem::path relative = file.path.lexically_relative(file.root);
  if (relative.empty() || *relative.begin() == "..") return UniqueFd();
  auto part = relative.begin();
  for (auto next = std::next(part); folder.valid() && next != relative.end(); ++part, ++next) {
    folder = UniqueFd(
        ::openat(folder.get(), part->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!folder.valid()) return UniqueFd();
  return UniqueFd(::openat(folder.get(), part->c_str(), kRead));
}

Outcome Check(const ExpectedFile& file, std::vector<unsigned char>& buffer,
              const std::function<bool()>& cancelled,
              const std::function<void(uint64_t)>& onBytes) {
  if (!file.crc) return Outcome::kDiffers;
  UniqueFd fd = OpenExpected(file);
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Outcome::kDiffers;
  if (static_cast<uint64_t>(st.st_size) != file.size) return Outcome::kDiffers;
  // The flushed pages still cached hold what we wrote, not what the card
  // kept; without them the read goes to the device.
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  if (buffer.empty()) buffer.resize(kReadBuffer);
  uint64_t size = 0;
  uint32_t crc = 0;
  bool stopped = false;
  if (!ReadWhole(fd.get(), buffer, size, crc, cancelled, stopped, onBytes)) {
    return stopped ? Outcome::kCancelled : Outcome::kDiffers;
  }
  return size == file.size && crc == *file.crc ? Outcome::kSame : Outcome::kDiffers;
}

// What the readers share.
struct Run {
  Run(const std::vector<ExpectedFile>& f, const std::function<bool()>& c,
      const std::function<void(uint64_t)>& b)
      : files(f), cancelled(c), onBytes(b) {}

  const std::vector<ExpectedFile>& files;
  const std::function<bool()>& cancelled;
  const std::function<void(uint64_t)>& onBytes;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> wasCancelled{false};
  Mutex mutex;
  std::optional<size_t> firstBad GUARDED_BY(mutex);

  // Two readers can each report a file: if index 7 arrives first and 5 after it, 5 remains.
  // Setting `stop` keeps further files from being taken.
  void Bad(size_t index) EXCLUDES(mutex) {
    MutexLock lock(mutex);
    if (!firstBad || index < *firstBad) firstBad = index;
    stop.store(true);
  }
  std::optional<size_t> FirstBad() EXCLUDES(mutex) {
    MutexLock lock(mutex);
    return firstBad;
  }

  // Files are taken in order, and a reader finishes the file it took: once
  // one is found bad, every file before it has been or is being checked, so
  // the lowest bad index found is the first bad file.
  void Read() {
    std::vector<unsigned char> buffer;
    size_t index = 0;
    try {
      while (!stop.load()) {
        // The atomic increment gives each index to one reader; an index past the end means that
        // the list is used up.
        index = next.fetch_add(1);
        if (index >= files.size()) return;
        switch (Check(files[index], buffer, cancelled, onBytes)) {
          case Outcome::kSame:
            break;
          case Outcome::kDiffers:
            Bad(index);
            break;
          case Outcome::kCancelled:
            wasCancelled.store(true);
            stop.store(true);
            break;
        }
      }
    } catch (const std::bad_alloc&) {
      // A file left unchecked must not pass.
      Bad(std::min(index, files.size() - 1));
    }
  }
};

}  // namespace

std::optional<ExpectedFile> ChecksumFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::vector<unsigned char> buffer(64 << 10);
  ExpectedFile file;
  file.path = path;
  uint32_t crc = 0;
  bool stopped = false;
  if (!ReadWhole(fd.get(), buffer, file.size, crc, {}, stopped)) return std::nullopt;
  file.crc = crc;
  return file;
}

ReadBackResult ReadBack(const std::vector<ExpectedFile>& files,
                        const std::function<bool()>& cancelled,
                        const std::function<void(uint64_t)>& onBytes) {
  ReadBackResult result;
  if (files.empty()) return result;
  Run run(files, cancelled, onBytes);
  uint64_t totalBytes = 0;
  for (const ExpectedFile& file : files) totalBytes += file.size;

  // Reading the card and summing what came overlap better with two readers.
  std::thread helper;
  if (totalBytes >= kParallelBytes && files.size() > 1 && std::thread::hardware_concurrency() > 1) {
    try {
      helper = std::thread([&run] { run.Read(); });
    } catch (const std::system_error&) {
      // No thread: this one reads everything.
    }
  }
  run.Read();
  // The helper refers to `run` on this stack and may still be checking an earlier file, so it must
  // finish before the result is read.
  if (helper.joinable()) helper.join();
  result.firstBad = run.FirstBad();
  // A bad file outweighs a cancel: when both happened, only firstBad is reported.
  result.cancelled = !result.firstBad && run.wasCancelled.load();
  return result;
}

// The map stores pointers into `archive`, so that vector must outlive this object and stay
// unchanged. For a repeated path the last entry wins.
WrittenFiles::WrittenFiles(std::filesystem::path staging, const std::vector<ArchiveFile>& archive)
    : staging_(std::move(staging)) {
  archive_.reserve(archive.size());
  for (const ArchiveFile& file : archive) archive_[file.path] = &file;
  files_.reserve(archive.size());
}

void WrittenFiles::Add(const std::filesystem::path& source, const std::filesystem::path& written,
                       bool adapted) {
  ExpectedFile expected;
  const std::filesystem::path relative = source.lexically_relative(staging_);
  const auto entry = archive_.find(relative.generic_string());
  if (!adapted && entry != archive_.end()) {
    expected.size = entry->second->size;
    expected.crc = entry->second->crc;
  } else if (std::optional<ExpectedFile> copy = ChecksumFile(source)) {
    expected = *copy;
  }
  expected.path = written;
  // The copy keeps the depth of each name: `written` has as many parts below
  // the medium's folder as `relative` has below staging.
  std::filesystem::path root = written;
  for (auto part = relative.begin(); part != relative.end() && root.has_relative_path(); ++part) {
    root = root.parent_path();
  }
  expected.root = std::move(root);
  const auto [at, fresh] = indexOf_.try_emplace(source.string(), files_.size());
  if (fresh) {
    files_.push_back(std::move(expected));
  } else {
    files_[at->second] = std::move(expected);
  }
}

}  // namespace zantor::install_detail
