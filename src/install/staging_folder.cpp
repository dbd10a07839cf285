// Private folders in the temporary folder: made, removed, and those of
// runs that are gone swept up.
#include "install/staging_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "install/file_io.h"
#include "platform/directory.h"
#include "platform/process_identity.h"

namespace zantor {

using install_detail::UniqueFd;

namespace {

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
      // A refusal shows in the second open.
      [[maybe_unused]] const int ignored = ::fchmodat(dirFd, name.c_str(), S_IRWXU, 0);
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
  return MakePrivateFolder(std::string(kStagingPrefix) + std::to_string(::getpid()) + "-" +
                           std::to_string(OwnStartTime()) + "-" + std::string(packageBase));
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
