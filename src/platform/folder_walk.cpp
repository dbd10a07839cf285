#include "platform/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/codepage.h"

namespace zantor {
namespace {

void SetError(std::string* out, std::string text) {
  if (out != nullptr) *out = std::move(text);
}

std::string Shown(const std::filesystem::path& path) { return path.string(); }

std::string TooDeep(const std::filesystem::path& path, int levels) {
  return "the folder " + Shown(path) + " is nested more than " + std::to_string(levels) +
         " levels deep; nothing below it is touched";
}

// One folder on the walk's current path.
struct Level {
  UniqueFd fd;
  std::filesystem::path path;
  std::vector<FolderEntry> entries;
  size_t next = 0;
};

}  // namespace

UniqueFd OpenFolderAt(int parentFd, const std::string& name, const std::filesystem::path& shown,
                      std::string* error) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    SetError(error, Shown(shown) + " is not a plain folder name");
    return UniqueFd();
  }
  UniqueFd fd(::openat(parentFd, name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.valid()) return fd;
  const int code = errno;
  struct stat st {};
  if ((code == ELOOP || code == ENOTDIR) &&
      ::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    SetError(error, Shown(shown) + (S_ISLNK(st.st_mode)
                                        ? " is a symbolic link; the program does not follow links "
                                          "on a medium"
                                        : " is not a folder"));
  } else {
    SetError(error, "cannot open " + Shown(shown) + ": " + std::generic_category().message(code));
  }
  errno = code;
  return UniqueFd();
}

UniqueFd OpenFolderNoFollow(const std::filesystem::path& path, std::string* error) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const size_t slash = text.rfind('/');
  if (slash == std::string::npos) return OpenFolderAt(AT_FDCWD, text, path, error);
  const std::string parent = slash == 0 ? std::string("/") : text.substr(0, slash);
  const std::string name = text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    UniqueFd fd(::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
      SetError(error, "cannot open " + text + ": " + std::generic_category().message(errno));
    return fd;
  }
  UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!parentFd.valid()) {
    const int code = errno;
    SetError(error, "cannot open " + parent + ": " + std::generic_category().message(code));
    errno = code;
    return parentFd;
  }
  return OpenFolderAt(parentFd.get(), name, text, error);
}

bool ListFolder(int fd, std::vector<FolderEntry>& entries) {
  entries.clear();
  const int listFd = ::dup(fd);
  if (listFd < 0) return false;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return false;
  }
  ::rewinddir(dir);
  bool ok = true;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      ok = errno == 0;
      break;
    }
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = ent->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
    }
    FolderEntry entry;
    entry.name = name;
    entry.isDirectory = type == DT_DIR;
    entry.isRegular = type == DT_REG;
    entry.isLink = type == DT_LNK;
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return ok;
}

std::string MatchNoCase(const std::vector<FolderEntry>& entries, std::string_view name) {
  const std::string* best = nullptr;
  for (const FolderEntry& entry : entries) {
    if (entry.name == name) return entry.name;
    if (EqualsNoCase(entry.name, name) && (best == nullptr || entry.name < *best)) {
      best = &entry.name;
    }
  }
  return best != nullptr ? *best : std::string();
}

OpenedFolder OpenFolderPath(const std::filesystem::path& root,
                            std::initializer_list<std::string_view> names) {
  OpenedFolder out;
  out.path = root;
  out.fd = UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!out.fd.valid()) {
    out.missing = errno == ENOENT;
    out.error = "cannot open " + Shown(root) + ": " + std::generic_category().message(errno);
    return out;
  }
  std::vector<FolderEntry> entries;
  for (std::string_view name : names) {
    if (!ListFolder(out.fd.get(), entries)) {
      out.error = "cannot list " + Shown(out.path) + ": " + std::generic_category().message(errno);
      out.fd.Reset();
      return out;
    }
    const std::string found = MatchNoCase(entries, name);
    if (found.empty()) {
      out.path /= std::string(name);
      out.missing = true;
      out.error = Shown(out.path) + " does not exist";
      out.fd.Reset();
      return out;
    }
    out.path /= found;
    UniqueFd next = OpenFolderAt(out.fd.get(), found, out.path, &out.error);
    out.fd = std::move(next);
    if (!out.fd.valid()) return out;
  }
  return out;
}

bool WalkFolder(int fd, const std::filesystem::path& path, int maxDepth, const WalkHooks& hooks,
                std::string* error) {
  std::vector<Level> stack;
  stack.reserve(static_cast<size_t>(std::max(maxDepth, 0)) + 1);
  {
    Level start;
    start.fd = UniqueFd(::dup(fd));
    start.path = path;
    if (!start.fd.valid() || !ListFolder(start.fd.get(), start.entries)) {
      SetError(error, "cannot list " + Shown(path) + ": " + std::generic_category().message(errno));
      return false;
    }
    stack.push_back(std::move(start));
  }
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.entries.size()) {
      Level done = std::move(stack.back());
      stack.pop_back();
      done.fd.Reset();
      if (!stack.empty() && hooks.leave) {
        Level& parent = stack.back();
        hooks.leave(parent.fd.get(), parent.entries[parent.next - 1].name, done.path);
      }
      continue;
    }
    const FolderEntry& entry = level.entries[level.next++];
    const int depth = static_cast<int>(stack.size());
    WalkEntry shown{level.fd.get(), &level.path, &entry, depth};
    const bool enter = hooks.visit ? hooks.visit(shown) : true;
    if (!entry.isDirectory || !enter) continue;
    const std::filesystem::path below = level.path / entry.name;
    if (depth > maxDepth) {
      SetError(error, TooDeep(below, maxDepth));
      return false;
    }
    Level child;
    child.path = below;
    child.fd = OpenFolderAt(level.fd.get(), entry.name, below, error);
    if (!child.fd.valid()) return false;
    if (!ListFolder(child.fd.get(), child.entries)) {
      SetError(error,
               "cannot list " + Shown(below) + ": " + std::generic_category().message(errno));
      return false;
    }
    stack.push_back(std::move(child));  // `level` is not used past here
  }
  return true;
}

bool RemoveFolderAt(int parentFd, const std::string& name, const std::filesystem::path& shown,
                    int maxDepth, std::string* error) {
  UniqueFd fd = OpenFolderAt(parentFd, name, shown, error);
  if (!fd.valid()) return false;
  // The whole depth first: a tree too deep to walk loses nothing.
  if (!WalkFolder(fd.get(), shown, maxDepth, {}, error)) return false;
  std::string failed;
  auto note = [&failed](const std::filesystem::path& path) {
    if (failed.empty())
      failed = "cannot remove " + Shown(path) + ": " + std::generic_category().message(errno);
  };
  WalkHooks hooks;
  hooks.visit = [&](const WalkEntry& item) {
    if (item.entry->isDirectory) {
      // Read-only folders on FAT media take their entries' removal anyway;
      // elsewhere the owner's write bit is needed.
      struct stat st {};
      if (::fstatat(item.folderFd, item.entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(st.st_mode) && (st.st_mode & S_IRWXU) != S_IRWXU) {
        if (::fchmodat(item.folderFd, item.entry->name.c_str(), (st.st_mode & 07777) | S_IRWXU,
                       0) != 0) {
          // Removing its entries may still work (FAT ignores the bits).
        }
      }
      return true;
    }
    if (::unlinkat(item.folderFd, item.entry->name.c_str(), 0) != 0 && errno != ENOENT) {
      note(*item.folder / item.entry->name);
    }
    return false;
  };
  hooks.leave = [&](int parent, const std::string& child, const std::filesystem::path& path) {
    if (::unlinkat(parent, child.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note(path);
  };
  if (!WalkFolder(fd.get(), shown, maxDepth, hooks, error)) return false;
  fd.Reset();
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note(shown);
  if (!failed.empty()) {
    SetError(error, failed);
    return false;
  }
  return true;
}

}  // namespace zantor
