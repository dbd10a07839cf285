// Folder-tree helpers of the installer: search, copy, size, removal, and
// private staging folders.
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "install/file_io.h"
#include "install/installer.h"
#include "platform/codepage.h"
#include "platform/directory.h"

namespace zantor {

using install_detail::UniqueFd;

bool FindFileInTree(const std::filesystem::path& folder, std::string_view name,
                    std::filesystem::path& out) {
  for (const DirEntry& entry : ListDirectory(folder)) {
    if (entry.name.empty() || entry.name.front() == '.') continue;
    if (entry.isDirectory) {
      if (FindFileInTree(folder / entry.name, name, out)) return true;
    } else if (entry.isRegular && EqualsNoCase(entry.name, name)) {
      out = folder / entry.name;
      return true;
    }
  }
  return false;
}

namespace {

uint64_t RoundUp(uint64_t size, uint64_t unit) {
  return unit <= 1 ? size : (size + unit - 1) / unit * unit;
}

uint64_t SizeBelow(const std::filesystem::path& folder, uint64_t unit) {
  uint64_t total = 0;
  UniqueFd dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return 0;
  for (const DirEntry& entry : ListDirectory(folder)) {
    if (entry.isDirectory) {
      total += SizeBelow(folder / entry.name, unit) + (unit > 1 ? unit : 0);
    } else if (entry.isRegular) {
      struct stat st {};
      if (::fstatat(dirFd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        total += RoundUp(static_cast<uint64_t>(st.st_size), unit);
      }
    }
  }
  return total;
}

}  // namespace

uint64_t TreeSize(const std::filesystem::path& folder) { return SizeBelow(folder, 1); }

uint64_t TreeSizeOnVolume(const std::filesystem::path& folder, uint64_t unit) {
  return SizeBelow(folder, std::max<uint64_t>(unit, 1));
}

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
  bool tryRange = true;
  bool trySendfile = true;
  while (done < size) {
    if (context.Cancelled()) return false;
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - done, kCopyPiece));
    ssize_t n = -1;
    if (tryRange) {
      n = ::copy_file_range(in, nullptr, out, nullptr, chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
                    errno == EPERM)) {
        tryRange = false;
        continue;
      }
    } else if (trySendfile) {
      n = ::sendfile(out, in, nullptr, chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        trySendfile = false;
        continue;
      }
    } else {
      if (context.buffer.empty()) context.buffer.resize(kCopyBuffer);
      n = ::read(in, context.buffer.data(), std::min(chunk, context.buffer.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && !WriteAll(out, context.buffer.data(), static_cast<size_t>(n))) return false;
    }
    if (n <= 0) return false;  // an error, or the source shrank
    done += static_cast<uint64_t>(n);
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

// Removes everything inside the open folder `dirFd`. Links are unlinked, never
// followed; folders we may not write or enter are opened up first.
void RemoveContents(int dirFd) {
  struct stat self {};
  if (::fstat(dirFd, &self) == 0 && (self.st_mode & S_IRWXU) != S_IRWXU) {
    ::fchmod(dirFd, (self.st_mode & 07777) | S_IRWXU);
  }
  std::vector<std::pair<std::string, bool>> names;
  {
    int listFd = ::dup(dirFd);
    if (listFd < 0) return;
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
      ::close(listFd);
      return;
    }
    ::rewinddir(dir);
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool isDir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        isDir =
            ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      names.emplace_back(std::string(name), isDir);
    }
    ::closedir(dir);
  }
  for (const auto& [name, isDir] : names) {
    if (!isDir) {
      ::unlinkat(dirFd, name.c_str(), 0);
      continue;
    }
    int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0 && errno == EACCES) {
      ::fchmodat(dirFd, name.c_str(), S_IRWXU, 0);
      sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (sub >= 0) {
      UniqueFd subFd(sub);
      RemoveContents(subFd.get());
    }
    ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
  }
}

std::string PlainPrefix(std::string_view prefix) {
  std::string out;
  for (char c : prefix) {
    if (out.size() >= 64) break;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || (c == '.' && !out.empty());
    out.push_back(plain ? c : '_');
  }
  return out.empty() ? std::string("updatezantor") : out;
}

constexpr std::string_view kStagingPrefix = "updatezantor-staging-";

// The start time of a process in clock ticks since boot (field 22 of
// /proc/<pid>/stat); with the pid it names one process for good.
std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buffer[1024];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  std::string_view stat(buffer, static_cast<size_t>(n));
  // The command name in parentheses may hold spaces; fields count after it.
  size_t at = stat.rfind(')');
  if (at == std::string_view::npos) return std::nullopt;
  for (int field = 2; field < 22; ++field) {
    at = stat.find(' ', at + 1);
    if (at == std::string_view::npos) return std::nullopt;
  }
  return std::strtoull(std::string(stat.substr(at + 1, 24)).c_str(), nullptr, 10);
}

// Reads "<pid>-<start>-" at the front of `rest`.
bool ParseOwner(std::string_view rest, pid_t& pid, uint64_t& start) {
  uint64_t numbers[2] = {0, 0};
  size_t at = 0;
  for (uint64_t& number : numbers) {
    size_t digits = 0;
    while (at < rest.size() && rest[at] >= '0' && rest[at] <= '9' && digits < 20) {
      number = number * 10 + static_cast<uint64_t>(rest[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || at >= rest.size() || rest[at] != '-') return false;
    ++at;
  }
  if (numbers[0] == 0 || numbers[0] > static_cast<uint64_t>(INT32_MAX)) return false;
  pid = static_cast<pid_t>(numbers[0]);
  start = numbers[1];
  return true;
}

}  // namespace

std::filesystem::path MakeStagingFolder(std::string_view packageBase) {
  static const uint64_t ownStart = ProcessStartTime(::getpid()).value_or(0);
  return MakePrivateFolder(std::string(kStagingPrefix) + std::to_string(::getpid()) + "-" +
                           std::to_string(ownStart) + "-" + std::string(packageBase));
}

void RemoveDeadStagingFolders() {
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  for (const DirEntry& entry : ListDirectory(temp)) {
    if (!entry.isDirectory || !entry.name.starts_with(kStagingPrefix)) continue;
    pid_t pid = 0;
    uint64_t start = 0;
    if (!ParseOwner(std::string_view(entry.name).substr(kStagingPrefix.size()), pid, start)) {
      continue;
    }
    // A pid in use by a later process does not keep the folder alive.
    if (ProcessStartTime(pid) == start) continue;
    RemoveTree(temp / entry.name);
  }
}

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
    CopyContext context{options, out, {}};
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

void RemoveTree(const std::filesystem::path& folder) {
  struct stat st {};
  if (folder.empty() || ::lstat(folder.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(folder.c_str());
    return;
  }
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    ::chmod(folder.c_str(), S_IRWXU);
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd >= 0) {
    UniqueFd dirFd(fd);
    try {
      RemoveContents(dirFd.get());
    } catch (const std::bad_alloc&) {
    }
  }
  ::rmdir(folder.c_str());
}

std::filesystem::path MakePrivateFolder(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  std::string templ = (temp / (PlainPrefix(prefix) + "-XXXXXX")).string();
  // mkdtemp makes a new folder with mode 0700 under a name no one else has.
  if (::mkdtemp(templ.data()) == nullptr) return {};
  return templ;
}

}  // namespace zantor
