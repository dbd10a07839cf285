// Copying a tree of files over the medium's folder.
#include "install/copy_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "install/file_io.h"
#include "platform/codepage.h"
#include "platform/directory.h"

namespace zantor {

using install_detail::UniqueFd;

namespace {

constexpr size_t kCopyBuffer = 1 << 20;
// Pieces of a file copied in one call; a cancel is seen between them.
constexpr uint64_t kCopyPiece = 16 << 20;

bool IsNoSpace(int error) { return error == ENOSPC || error == EDQUOT; }

// Names of a destination folder, found without regard to case (exact first).
class NameMap {
 public:
  explicit NameMap(const std::filesystem::path& dir) {
    for (DirEntry& entry : ListDirectory(dir)) Add(entry.name);
  }
  std::string Resolve(const std::string& name) const {
    if (exact_.count(name) != 0) return name;
    auto it = folded_.find(AsciiLower(name));
    return it != folded_.end() ? it->second : name;
  }
  void Add(const std::string& name) {
    exact_.emplace(name, true);
    folded_.emplace(AsciiLower(name), name);
  }

 private:
  std::unordered_map<std::string, bool> exact_;
  std::unordered_map<std::string, std::string> folded_;
};

struct CopyContext {
  const CopyOptions& options;
  CopyStats& stats;
  std::vector<char> buffer;  // only for file systems without in-kernel copy
  // Cleared once the kernel refused to copy between the two file systems:
  // it refuses every file alike.
  bool rangeCopy = true;

  bool Cancelled() {
    if (!stats.cancelled && options.cancelled && options.cancelled()) stats.cancelled = true;
    return stats.cancelled;
  }
  // Notes why the last call failed.
  void Failed(int error) {
    ++stats.failed;
    if (IsNoSpace(error)) stats.outOfSpace = true;
  }
};

bool CopyBytes(int in, int out, uint64_t size, CopyContext& context) {
  uint64_t done = 0;
  while (done < size) {
    if (context.Cancelled()) return false;
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - done, kCopyPiece));
    ssize_t n = -1;
    if (context.rangeCopy) {
      n = ::copy_file_range(in, nullptr, out, nullptr, chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
                    errno == EPERM)) {
        context.rangeCopy = false;
        continue;
      }
    } else {
      // Plain writes of a large buffer rather than sendfile: its 64 KiB pipe
      // makes twice as many requests to a FUSE file system (exfat-fuse) as
      // writes of 1 MiB, which FUSE sends in pieces of 128 KiB.
      if (context.buffer.empty()) context.buffer.resize(kCopyBuffer);
      n = ::read(in, context.buffer.data(), std::min(chunk, context.buffer.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && !WriteAll(out, context.buffer.data(), static_cast<size_t>(n))) return false;
    }
    if (n <= 0) return false;  // an error, or the source shrank
    done += static_cast<uint64_t>(n);
    if (context.options.onBytes) context.options.onBytes(static_cast<uint64_t>(n));
  }
  return true;
}

// Copies one file over `dest`. An existing file is replaced only once the new
// content is complete (written beside it, then renamed over it), so a failed
// copy leaves the old file in place; it keeps its former permissions.
bool CopyFile(const std::filesystem::path& source, const std::filesystem::path& dest,
              CopyContext& context, int64_t& size, int& error) {
  error = 0;
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat srcSt {};
  if (!in.valid() || ::fstat(in.get(), &srcSt) != 0 || !S_ISREG(srcSt.st_mode)) return false;
  size = srcSt.st_size;

  struct stat oldSt {};
  bool existed = ::lstat(dest.c_str(), &oldSt) == 0;
  if (existed && !S_ISREG(oldSt.st_mode)) return false;

  std::filesystem::path writeTo = dest;
  UniqueFd out;
  if (existed) {
    // A name of our own beside the file; O_EXCL so nothing present is touched.
    for (int attempt = 0; attempt < 100 && !out.valid(); ++attempt) {
      writeTo = dest.parent_path() /
                (".uzcopy-" + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp");
      out = UniqueFd(
          ::open(writeTo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!out.valid() && errno != EEXIST) break;
    }
  } else {
    out = UniqueFd(
        ::open(writeTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  if (!out.valid()) {
    error = errno;
    return false;
  }
  bool ok = CopyBytes(in.get(), out.get(), static_cast<uint64_t>(srcSt.st_size), context);
  if (!ok) error = errno;
  // The disk writes this file out while the next ones are copied, so the
  // flush after the copy has little left to wait for. Only a start: where
  // the file system cannot, the flush does it all.
  if (ok) ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  // FUSE and network file systems may report a write error only at close.
  if (::close(out.Release()) != 0 && ok) {
    error = errno;
    ok = false;
  }
  if (ok && existed) {
    // Read-only only matters to the device; the rename needs no write bit on
    // the file, but keep the rule: the replaced file's permissions carry over.
    ok = ::rename(writeTo.c_str(), dest.c_str()) == 0;
    if (!ok) error = errno;
  }
  if (!ok) {
    ::unlink(writeTo.c_str());
    return false;
  }
  // Failures to change the mode (FAT mounts) do not matter.
  ::chmod(dest.c_str(), existed ? (oldSt.st_mode & 07777) : (srcSt.st_mode & 07777));
  return true;
}

bool CopyLevel(const std::filesystem::path& source, const std::filesystem::path& dest,
               CopyContext& context) {
  bool ok = true;
  NameMap names(dest);
  for (const DirEntry& entry : ListDirectory(source)) {
    std::string name = names.Resolve(entry.name);
    std::filesystem::path to = dest / name;
    if (context.Cancelled()) return false;
    if (entry.isDirectory) {
      if (::mkdir(to.c_str(), 0755) == 0) {
        names.Add(name);
      } else {
        const int error = errno;
        struct stat st {};
        if (error != EEXIST || ::lstat(to.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          context.Failed(error);
          ok = false;
          continue;
        }
      }
      if (!CopyLevel(source / entry.name, to, context)) ok = false;
    } else if (entry.isRegular) {
      if (context.options.include && !context.options.include(entry.name)) continue;
      int64_t size = 0;
      int error = 0;
      if (CopyFile(source / entry.name, to, context, size, error)) {
        names.Add(name);
        if (context.options.onFileWritten) context.options.onFileWritten(source / entry.name, to);
      } else {
        if (context.Cancelled()) return false;
        context.Failed(error);
        ok = false;
      }
      if (context.options.onFileCopied) context.options.onFileCopied(size);
    }
  }
  return ok;
}

}  // namespace

bool CopyTree(const std::filesystem::path& source, const std::filesystem::path& dest,
              const CopyOptions& options, CopyStats* stats) {
  CopyStats local;
  CopyStats& out = stats != nullptr ? *stats : local;
  out = CopyStats{};
  try {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Never made here: a missing destination is a medium that is gone, and
    // making it would write onto the disk beneath its mount point.
    if (::stat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      ++out.failed;
      return false;
    }
    CopyContext context{options, out, {}, true};
    return CopyLevel(source, dest, context) && !out.cancelled;
  } catch (const std::bad_alloc&) {
    ++out.failed;
    return false;
  }
}

bool CopyTree(const std::filesystem::path& source, const std::filesystem::path& dest,
              const std::function<void(int64_t)>& onFileCopied) {
  CopyOptions options;
  options.onFileCopied = onFileCopied;
  return CopyTree(source, dest, options);
}

}  // namespace zantor
