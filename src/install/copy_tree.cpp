// Copying a tree of files over the medium's folder.
#include "install/copy_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "install/file_io.h"
#include "platform/codepage.h"
#include "platform/directory.h"
#include "platform/folder_walk.h"
#include "platform/process_identity.h"

namespace zantor {

namespace {

constexpr size_t kCopyBuffer = 1 << 20;
// Pieces of a file copied in one call; a cancel is seen between them.
constexpr uint64_t kCopyPiece = 16 << 20;

using install_detail::IsNoSpace;

// Names of a destination folder, found without regard to case (exact first).
class NameMap {
 public:
  explicit NameMap(const std::vector<FolderEntry>& entries) {
    for (const FolderEntry& entry : entries) Add(entry.name);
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
  int depthLeft = 0;  // levels below the current destination folder it may make

  bool Cancelled() {
    if (!stats.cancelled && options.cancelled && options.cancelled()) stats.cancelled = true;
    return stats.cancelled;
  }
  // Notes why the last call failed.
  void Failed(int error) {
    ++stats.failed;
    if (IsNoSpace(error)) stats.outOfSpace = true;
  }
  // A folder of the medium the copy refused to go into, with why.
  void Refused(std::string why) {
    ++stats.failed;
    if (stats.refused.empty()) stats.refused = std::move(why);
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

// Copies one file over the entry `name` of the open destination folder
// `destFd`. An existing file is replaced only once the new content is
// complete (written beside it, then renamed over it), so a failed copy
// leaves the old file in place; it keeps its former permissions. No link on
// the medium is followed: one in the file's place fails the file.
bool CopyFile(const std::filesystem::path& source, int destFd, const std::string& name,
              CopyContext& context, int64_t& size, int& error) {
  error = 0;
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat srcSt {};
  if (!in.valid() || ::fstat(in.get(), &srcSt) != 0 || !S_ISREG(srcSt.st_mode)) return false;
  size = srcSt.st_size;

  struct stat oldSt {};
  bool existed = ::fstatat(destFd, name.c_str(), &oldSt, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && !S_ISREG(oldSt.st_mode)) return false;

  std::string writeTo = name;
  UniqueFd out;
  if (existed) {
    // A name of our own beside the file; O_EXCL so nothing present is touched.
    for (int attempt = 0; attempt < 100 && !out.valid(); ++attempt) {
      writeTo = CopyTemporaryName(attempt);
      out = UniqueFd(::openat(destFd, writeTo.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!out.valid() && errno != EEXIST) break;
    }
  } else {
    out = UniqueFd(::openat(destFd, writeTo.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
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
  const mode_t mode = existed ? (oldSt.st_mode & 07777) : (srcSt.st_mode & 07777);
  // FUSE and network file systems may report a write error only at close.
  if (::close(out.Release()) != 0 && ok) {
    error = errno;
    ok = false;
  }
  if (ok && existed) {
    // Read-only only matters to the device; the rename needs no write bit on
    // the file, but keep the rule: the replaced file's permissions carry over.
    ok = ::renameat(destFd, writeTo.c_str(), destFd, name.c_str()) == 0;
    if (!ok) error = errno;
  }
  if (!ok) {
    ::unlinkat(destFd, writeTo.c_str(), 0);
    return false;
  }
  // Failures to change the mode (FAT mounts) do not matter. The name was
  // just written as a regular file; a link put there meanwhile is not
  // followed (fchmodat has no such flag for links on Linux, so check first).
  struct stat now {};
  if (::fstatat(destFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode)) {
    // FAT mounts refuse modes; the file is written all the same.
    [[maybe_unused]] const int ignored = ::fchmodat(destFd, name.c_str(), mode, 0);
  }
  return true;
}

bool CopyLevel(const std::filesystem::path& source, int destFd, const std::filesystem::path& dest,
               CopyContext& context) {
  bool ok = true;
  std::vector<FolderEntry> existing;
  if (!ListFolder(destFd, existing)) {
    context.Refused("cannot list " + dest.string() + ": " + std::generic_category().message(errno));
    return false;
  }
  NameMap names(existing);
  existing.clear();
  for (const DirEntry& entry : ListDirectory(source)) {
    std::string name = names.Resolve(entry.name);
    std::filesystem::path to = dest / name;
    if (context.Cancelled()) return false;
    if (entry.isDirectory) {
      if (context.depthLeft <= 0) {
        context.Refused("the folder " + to.string() + " would be nested more than " +
                        std::to_string(kMaxWalkDepth) + " levels deep");
        ok = false;
        continue;
      }
      if (::mkdirat(destFd, name.c_str(), 0755) == 0) {
        names.Add(name);
      } else if (errno != EEXIST) {
        context.Failed(errno);
        ok = false;
        continue;
      }
      std::string why;
      UniqueFd sub = OpenFolderAt(destFd, name, to, &why);
      if (!sub.valid()) {
        context.Refused(why);
        ok = false;
        continue;
      }
      --context.depthLeft;
      if (!CopyLevel(source / entry.name, sub.get(), to, context)) ok = false;
      ++context.depthLeft;
    } else if (entry.isRegular) {
      if (context.options.include && !context.options.include(entry.name)) continue;
      int64_t size = 0;
      int error = 0;
      if (CopyFile(source / entry.name, destFd, name, context, size, error)) {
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

std::string CopyTemporaryName(int attempt) {
  return ".uzcopy-" + OwnProcessTag() + "-" + std::to_string(attempt) + ".tmp";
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
    // making it would write onto the disk beneath its mount point. It is
    // opened as a folder of its own, never through a link in its last name.
    std::string why;
    UniqueFd destFd = OpenFolderNoFollow(dest, &why);
    if (!destFd.valid() && errno != ENOENT) {
      out.refused = why;
    }
    if (!destFd.valid()) {
      ++out.failed;
      return false;
    }
    CopyContext context{options, out, {}, true, options.maxDepth};
    return CopyLevel(source, destFd.get(), dest, context) && !out.cancelled;
  } catch (const std::bad_alloc&) {
    ++out.failed;
    return false;
  }
}

struct StreamCopy::Impl {
  struct Folder {
    UniqueFd fd;
    NameMap names;
    std::string written;  // the medium's spelling, relative to dest
  };
  struct Pending {
    std::string folder;  // the key of its folder
    std::string temporary;
    std::string name;
    mode_t mode = 0;
    std::filesystem::path source;
  };
  // Folders stay open while files go to them; past this many they are
  // closed and opened again when needed.
  static constexpr size_t kOpenFolders = 128;

  Impl(const std::filesystem::path& to, const CopyOptions& copy, CopyStats& stats)
      : dest(to), options(copy), context{options, stats, {}, true, copy.maxDepth} {}

  // The folder `key` ("a/b", the package's spelling; "" for dest), made
  // when missing; null after noting why it cannot be had.
  Folder* Open(const std::string& key) {
    if (auto it = folders.find(key); it != folders.end()) return it->second.get();
    if (folders.size() >= kOpenFolders) folders.clear();
    auto folder = std::make_unique<Folder>(Folder{{}, NameMap({}), {}});
    std::vector<FolderEntry> entries;
    if (key.empty()) {
      std::string why;
      folder->fd = OpenFolderNoFollow(dest, &why);
      if (!folder->fd.valid()) {
        if (errno != ENOENT)
          context.Refused(why);
        else
          ++context.stats.failed;
        return nullptr;
      }
    } else {
      const size_t slash = key.rfind('/');
      const std::string parentKey = slash == std::string::npos ? "" : key.substr(0, slash);
      const std::string own = slash == std::string::npos ? key : key.substr(slash + 1);
      const int depth = static_cast<int>(std::count(key.begin(), key.end(), '/')) + 1;
      Folder* parent = Open(parentKey);
      if (parent == nullptr) return nullptr;
      const std::string name = parent->names.Resolve(own);
      folder->written = parent->written.empty() ? name : parent->written + "/" + name;
      const std::filesystem::path shown = dest / folder->written;
      if (depth > context.options.maxDepth) {
        context.Refused("the folder " + shown.string() + " would be nested more than " +
                        std::to_string(kMaxWalkDepth) + " levels deep");
        return nullptr;
      }
      if (::mkdirat(parent->fd.get(), name.c_str(), 0755) == 0) {
        parent->names.Add(name);
        made.push_back(folder->written);
      } else if (errno != EEXIST) {
        context.Failed(errno);
        return nullptr;
      }
      std::string why;
      folder->fd = OpenFolderAt(parent->fd.get(), name, shown, &why);
      if (!folder->fd.valid()) {
        context.Refused(why);
        return nullptr;
      }
    }
    if (!ListFolder(folder->fd.get(), entries)) {
      context.Refused("cannot list " + (dest / folder->written).string() + ": " +
                      std::generic_category().message(errno));
      return nullptr;
    }
    folder->names = NameMap(entries);
    return folders.emplace(key, std::move(folder)).first->second.get();
  }

  std::filesystem::path dest;
  CopyOptions options;
  CopyContext context;
  std::unordered_map<std::string, std::unique_ptr<Folder>> folders;
  std::vector<std::string> made;  // relative to dest, in the order made
  std::vector<Pending> pending;
  int attempt = 0;
};

StreamCopy::StreamCopy(const std::filesystem::path& dest, const CopyOptions& options)
    : impl_(std::make_unique<Impl>(dest, options, stats_)) {}

StreamCopy::~StreamCopy() = default;

bool StreamCopy::Put(const std::filesystem::path& source, const std::string& relative) {
  Impl& s = *impl_;
  CopyContext& context = s.context;
  if (context.Cancelled()) return false;
  const size_t slash = relative.rfind('/');
  const std::string key = slash == std::string::npos ? "" : relative.substr(0, slash);
  Impl::Folder* folder = s.Open(key);
  if (folder == nullptr) return false;
  const int destFd = folder->fd.get();
  const std::string name =
      folder->names.Resolve(slash == std::string::npos ? relative : relative.substr(slash + 1));
  int error = 0;
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat srcSt {};
  if (!in.valid() || ::fstat(in.get(), &srcSt) != 0 || !S_ISREG(srcSt.st_mode)) {
    context.Failed(errno);
    return false;
  }
  struct stat oldSt {};
  const bool existed = ::fstatat(destFd, name.c_str(), &oldSt, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && !S_ISREG(oldSt.st_mode)) {
    context.Failed(EEXIST);
    return false;
  }
  Impl::Pending file{
      key, {}, name, existed ? (oldSt.st_mode & 07777) : (srcSt.st_mode & 07777), source};
  UniqueFd out;
  // O_EXCL: nothing present is touched.
  for (int tries = 0; tries < 100 && !out.valid(); ++tries) {
    file.temporary = CopyTemporaryName(s.attempt++);
    out = UniqueFd(::openat(destFd, file.temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid() && errno != EEXIST) break;
  }
  if (!out.valid()) {
    context.Failed(errno);
    return false;
  }
  bool ok = CopyBytes(in.get(), out.get(), static_cast<uint64_t>(srcSt.st_size), context);
  if (!ok) error = errno;
  if (ok) ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  // Its mode now, on the file we made, while the card still writes: the
  // renames at the end are then all that holds it up. FAT mounts refuse
  // modes; the file is written all the same.
  if (ok) {
    [[maybe_unused]] const int ignored = ::fchmod(out.get(), file.mode);
  }
  if (::close(out.Release()) != 0 && ok) {
    error = errno;
    ok = false;
  }
  if (!ok) {
    ::unlinkat(destFd, file.temporary.c_str(), 0);
    if (!context.Cancelled()) context.Failed(error);
    return false;
  }
  s.pending.push_back(std::move(file));
  if (context.options.onFileCopied) context.options.onFileCopied(srcSt.st_size);
  return true;
}

bool StreamCopy::Commit(const std::function<void(const std::filesystem::path& source,
                                                 const std::filesystem::path& written)>& done) {
  Impl& s = *impl_;
  bool ok = true;
  for (Impl::Pending& file : s.pending) {
    Impl::Folder* folder = s.Open(file.folder);
    if (folder == nullptr) {
      ok = false;
      continue;
    }
    const int destFd = folder->fd.get();
    if (::renameat(destFd, file.temporary.c_str(), destFd, file.name.c_str()) != 0) {
      s.context.Failed(errno);
      ::unlinkat(destFd, file.temporary.c_str(), 0);
      ok = false;
      continue;
    }
    file.temporary.clear();
    folder->names.Add(file.name);
    if (done) {
      const std::string& at = folder->written;
      done(file.source, (at.empty() ? s.dest : s.dest / at) / file.name);
    }
  }
  s.pending.clear();
  s.made.clear();
  return ok;
}

bool StreamCopy::Discard() {
  Impl& s = *impl_;
  bool all = true;
  for (const Impl::Pending& file : s.pending) {
    if (file.temporary.empty()) continue;
    Impl::Folder* folder = s.Open(file.folder);
    if (folder == nullptr || ::unlinkat(folder->fd.get(), file.temporary.c_str(), 0) != 0) {
      all = false;
    }
  }
  s.pending.clear();
  s.folders.clear();
  // Deepest first: a folder made goes after the ones made inside it.
  UniqueFd root = OpenFolderNoFollow(s.dest);
  for (auto it = s.made.rbegin(); it != s.made.rend(); ++it) {
    if (!root.valid() || ::unlinkat(root.get(), it->c_str(), AT_REMOVEDIR) != 0) all = false;
  }
  s.made.clear();
  return all;
}

bool CopyTree(const std::filesystem::path& source, const std::filesystem::path& dest,
              const std::function<void(int64_t)>& onFileCopied) {
  CopyOptions options;
  options.onFileCopied = onFileCopied;
  return CopyTree(source, dest, options);
}

}  // namespace zantor
