#include "core/leftover_sweep.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/directory.h"

namespace zantor {
namespace {

bool ProcessRuns(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The pid in a name "<prefix><digits><suffix...>"; nothing when the name is
// not of that form.
std::optional<pid_t> PidInName(std::string_view name, std::string_view prefix,
                               std::string_view rest) {
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  name.remove_prefix(prefix.size());
  size_t digits = 0;
  while (digits < name.size() && digits < 10 && name[digits] >= '0' && name[digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || name.substr(digits, rest.size()) != rest) return std::nullopt;
  long long pid = 0;
  for (size_t i = 0; i < digits; ++i) pid = pid * 10 + (name[i] - '0');
  if (pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// ".uzcopy-<pid>-<n>.tmp", the name the copy gives a file before it replaces
// the one it stands beside.
std::optional<pid_t> CopyTemporaryPid(std::string_view name) {
  constexpr std::string_view kPrefix = ".uzcopy-";
  std::optional<pid_t> pid = PidInName(name, kPrefix, "-");
  if (!pid) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size() + std::to_string(*pid).size() + 1);
  if (rest.size() <= 4 || rest.substr(rest.size() - 4) != ".tmp") return std::nullopt;
  rest.remove_suffix(4);
  if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return pid;
}

std::string Describe(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

}  // namespace

MediumLeftovers RemoveMediumLeftovers(const std::filesystem::path& mediumRoot) {
  MediumLeftovers report = RemoveJournalLeftovers(mediumRoot);
  std::optional<std::string> device = FindEntryNoCase(mediumRoot, "Velmora");
  if (!device) return report;
  std::error_code ec;
  auto it = std::filesystem::recursive_directory_iterator(
      mediumRoot / *device, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::optional<pid_t> pid = CopyTemporaryPid(name);
    if (!pid || *pid == ::getpid() || ProcessRuns(*pid)) continue;
    std::error_code typeError;
    if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
    const std::string shown = it->path().lexically_relative(mediumRoot).generic_string();
    if (::unlink(it->path().c_str()) == 0) {
      report.removed.push_back(shown);
    } else {
      report.failed.push_back(Describe(shown, errno));
    }
  }
  return report;
}

}  // namespace zantor
