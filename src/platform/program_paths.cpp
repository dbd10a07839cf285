#include "platform/program_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/regular_file.h"

namespace zantor {

std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

namespace {

// A function-local static, so a call from another file's static initialiser also gets a finished
// value, whichever runs first.
const std::string& StartupDirectory() {
  static const std::string dir = [] {
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    return ec ? std::string("/") : WithSlash(cwd);
  }();
  return dir;
}

// Taken during static initialisation, before main can change the directory.
[[maybe_unused]] const std::string& startupDirectoryAtInit = StartupDirectory();

}  // namespace

std::string ExecutableFolder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return StartupDirectory();
  return WithSlash(exe.parent_path().string());
}

std::string StartupWorkingDirectory() { return StartupDirectory(); }

namespace {

std::string HomeFolder() {
  if (const char* env = ::getenv("HOME"); env != nullptr && env[0] == '/') return WithSlash(env);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the program's only user of getpwuid's buffer
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return WithSlash(pw->pw_dir);
  }
  // No home: the folder test below refuses to write into the root.
  return "/";
}

// $`variable`/updatezantor/, or `fallback` below the home folder.
std::string XdgFolder(const char* variable, const char* fallback) {
  const char* value = ::getenv(variable);
  // Relative values are invalid by the XDG rules and are ignored.
  if (value != nullptr && value[0] == '/') return WithSlash(value) + "updatezantor/";
  return HomeFolder() + fallback + "updatezantor/";
}

bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

}  // namespace

std::string UserDataFolder() { return XdgFolder("XDG_DATA_HOME", ".local/share/"); }
std::string UserConfigFolder() { return XdgFolder("XDG_CONFIG_HOME", ".config/"); }
std::string UserCacheFolder() { return XdgFolder("XDG_CACHE_HOME", ".cache/"); }
std::string DownloadFolder() { return UserCacheFolder() + "DownLoad/"; }

bool IsSystemFolder(const std::string& folder) {
  const std::string path = WithSlash(folder);
  for (const char* system : {"/usr/", "/opt/"}) {
    if (path.rfind(system, 0) == 0) return true;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_uid != ::geteuid();
}

bool MakePrivateFolder(const std::string& folder, std::string* error) {
  const std::filesystem::path target = std::filesystem::path(folder).lexically_normal();
  std::string path = target.string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path[0] != '/') return Fail(error, "not an absolute folder: " + folder);
  // The missing folders, innermost first, and the first one that exists.
  std::vector<std::string> missing;
  std::string existing = path;
  struct stat st {};
  while (::lstat(existing.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return Fail(error, existing + ": " + std::generic_category().message(errno));
    missing.push_back(existing);
    existing = std::filesystem::path(existing).parent_path().string();
  }
  if (!missing.empty()) {
    // A link to a folder is followed only above the folders we make.
    if (::stat(existing.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Fail(error, existing + " is not a folder");
    }
    // A sticky folder (/tmp) lets no one else move or remove what we make.
    if (IsSystemFolder(existing) && (st.st_mode & S_ISVTX) == 0) {
      return Fail(error, existing + " is a system folder or not yours; nothing is created there");
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
        return Fail(error, *it + ": " + std::generic_category().message(errno));
      }
    }
  }
  if (::lstat(path.c_str(), &st) != 0)
    return Fail(error, path + ": " + std::generic_category().message(errno));
  if (!S_ISDIR(st.st_mode)) return Fail(error, path + " is not a folder");
  if (st.st_uid != ::geteuid()) return Fail(error, path + " belongs to another user");
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    return Fail(error, path + ": " + std::generic_category().message(errno));
  }
  return true;
}

namespace {

// A package that a finished download left: "QK" at its start.
bool IsCompletePackage(int folderFd, const char* name) {
  const size_t length = std::strlen(name);
  if (length < 5 || ::strcasecmp(name + length - 4, ".zip") != 0) return false;
  UniqueFd file(::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char magic[2] = {};
  return ReadSome(file.get(), magic, 2) == 2 && magic[0] == 'Q' && magic[1] == 'K';
}

// Copies `name` from `fromFd` to `toFd` as a private file; false (and no
// file left) on any failure.
bool CopyPrivately(int fromFd, int toFd, const char* name) {
  UniqueFd in(::openat(fromFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return false;
  UniqueFd out(::openat(toFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR));
  if (!out.valid()) return false;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t got = ReadSome(in.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0 || !WriteAll(out.get(), buffer, static_cast<size_t>(got))) {
      ok = false;
      break;
    }
  }
  if (ok) ok = out.Close();
  if (!ok) ::unlinkat(toFd, name, 0);
  return ok;
}

void MovePackages(const std::string& from, int toFd) {
  UniqueFd fromFd(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fromFd.valid()) return;
  const bool keepOriginals = IsSystemFolder(from);
  DIR* dir = ::fdopendir(::dup(fromFd.get()));
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (!IsCompletePackage(fromFd.get(), name)) continue;
    if (!keepOriginals && ::renameat(fromFd.get(), name, toFd, name) == 0) {
      // A renamed file keeps its mode; in our 0700 folder it is private anyway.
      [[maybe_unused]] const int ignored = ::fchmodat(toFd, name, S_IRUSR | S_IWUSR, 0);
      continue;
    }
    if (CopyPrivately(fromFd.get(), toFd, name) && !keepOriginals) {
      ::unlinkat(fromFd.get(), name, 0);
    }
  }
  ::closedir(dir);
}

}  // namespace

std::string PrepareDownloadFolder(const std::vector<std::string>& older) {
  std::string base = UserCacheFolder();
  const std::string folder = DownloadFolder();
  struct stat st {};
  const bool isNew = ::lstat(folder.c_str(), &st) != 0;
  if (!MakePrivateFolder(folder)) return base;
  if (!isNew) return base;
  UniqueFd toFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!toFd.valid()) return base;
  for (const std::string& from : older) {
    if (WithSlash(from) != folder) MovePackages(WithSlash(from), toFd.get());
  }
  return base;
}

}  // namespace zantor
