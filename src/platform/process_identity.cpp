#include "platform/process_identity.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/regular_file.h"

namespace zantor {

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
  // A zombie has ended; only its parent's wait is missing, and under an init
  // that never waits it stays for ever.
  if (at + 2 < stat.size() && (stat[at + 2] == 'Z' || stat[at + 2] == 'X')) return std::nullopt;
  for (int field = 2; field < 22; ++field) {
    at = stat.find(' ', at + 1);
    if (at == std::string_view::npos) return std::nullopt;
  }
  return std::strtoull(std::string(stat.substr(at + 1, 24)).c_str(), nullptr, 10);
}

uint64_t OwnStartTime() {
  static const uint64_t start = ProcessStartTime(::getpid()).value_or(0);
  return start;
}

bool ProcessStillRuns(pid_t pid, uint64_t start) {
  return pid > 0 && ProcessStartTime(pid) == start;
}

bool PidInUse(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::string OwnProcessTag() {
  return std::to_string(::getpid()) + "-" + std::to_string(OwnStartTime());
}

bool OwnerEnded(pid_t pid, std::optional<uint64_t> start) {
  if (pid == ::getpid()) return start && *start != OwnStartTime();
  // A name without the start time counts as taken while any process has its pid.
  return start ? !ProcessStillRuns(pid, *start) : !PidInUse(pid);
}

}  // namespace zantor
