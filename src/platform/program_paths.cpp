#include "platform/program_paths.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace zantor {

std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

namespace {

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

std::string UserDataFolder() {
  const char* dataHome = ::getenv("XDG_DATA_HOME");
  // Relative values are invalid by the XDG rules and are ignored.
  if (dataHome != nullptr && dataHome[0] == '/') return WithSlash(dataHome) + "updatezantor/";
  std::string home;
  if (const char* env = ::getenv("HOME"); env != nullptr && env[0] == '/') {
    home = env;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the program's only user of getpwuid's buffer
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  } else {
    home = "/tmp";
  }
  return WithSlash(home) + ".local/share/updatezantor/";
}

}  // namespace zantor
