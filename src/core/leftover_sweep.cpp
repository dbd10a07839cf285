#include "core/leftover_sweep.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/journal_file.h"
#include "platform/codepage.h"
#include "platform/directory.h"
#include "platform/folder_walk.h"
#include "platform/process_identity.h"

namespace zantor {
namespace {

// The numbers of "<digits>-<digits>-...": each up to 20 digits, each
// followed by `separator` except the last, which ends the text.
std::optional<std::vector<uint64_t>> Numbers(std::string_view text) {
  std::vector<uint64_t> numbers;
  for (;;) {
    size_t digits = 0;
    uint64_t value = 0;
    while (digits < text.size() && digits < 20 && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<uint64_t>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    numbers.push_back(value);
    text.remove_prefix(digits);
    if (text.empty()) return numbers;
    if (text.front() != '-') return std::nullopt;
    text.remove_prefix(1);
  }
}

// A temporary copy left by one of our processes that has ended:
// ".uzcopy-<pid>-<start>-<n>.tmp" names the process by pid and start time;
// the older ".uzcopy-<pid>-<n>.tmp" (and the device configuration's
// ".uzcopy-<pid>-c<n>.tmp") only by pid, which counts while any process has it.
bool IsDeadCopyTemporary(std::string_view name) {
  constexpr std::string_view kPrefix = ".uzcopy-";
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  name.remove_prefix(kPrefix.size());
  name.remove_suffix(kSuffix.size());
  std::string plain(name);
  const size_t config = plain.find("-c");
  if (config != std::string::npos) plain.erase(config + 1, 1);
  const std::optional<std::vector<uint64_t>> numbers = Numbers(plain);
  if (!numbers || numbers->size() < 2 || numbers->size() > (config == std::string::npos ? 3 : 2)) {
    return false;
  }
  const uint64_t pid = (*numbers)[0];
  if (pid == 0 || pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  const std::optional<uint64_t> start =
      numbers->size() == 3 ? std::optional<uint64_t>((*numbers)[1]) : std::nullopt;
  return OwnerEnded(static_cast<pid_t>(pid), start);
}

constexpr std::string_view kStreamMark = "UpdateZantor.stream.";

std::filesystem::path StreamMarkPath(const std::filesystem::path& mediumRoot) {
  return mediumRoot / (std::string(kStreamMark) + OwnProcessTag());
}

// "UpdateZantor.stream.<pid>-<start>" of a process that has ended.
bool IsDeadStreamMark(std::string_view name) {
  if (!name.starts_with(kStreamMark)) return false;
  name.remove_prefix(kStreamMark.size());
  const std::optional<std::vector<uint64_t>> numbers = Numbers(name);
  if (!numbers || numbers->size() != 2) return false;
  const uint64_t pid = (*numbers)[0];
  if (pid == 0 || pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  return OwnerEnded(static_cast<pid_t>(pid), (*numbers)[1]);
}

std::string Describe(const std::string& what, int error) {
  return what + ": " + std::generic_category().message(error);
}

void SweepFolder(int fd, const std::filesystem::path& shown, const std::filesystem::path& root,
                 int maxDepth, const std::string& skipTop, MediumLeftovers& report) {
  WalkHooks hooks;
  hooks.visit = [&](const WalkEntry& item) {
    const FolderEntry& entry = *item.entry;
    if (entry.isDirectory) return !(item.depth == 1 && EqualsNoCase(entry.name, skipTop));
    if (!entry.isRegular || !IsDeadCopyTemporary(entry.name)) return false;
    const std::filesystem::path path = *item.folder / entry.name;
    const std::string relative = path.lexically_relative(root).generic_string();
    if (::unlinkat(item.folderFd, entry.name.c_str(), 0) == 0) {
      report.removed.push_back(relative);
    } else if (errno != ENOENT) {
      report.failed.push_back(Describe(relative, errno));
    }
    return false;
  };
  std::string error;
  if (!WalkFolder(fd, shown, maxDepth, hooks, &error)) report.failed.push_back(error);
}

}  // namespace

MediumLeftovers RemoveJournalLeftovers(const std::filesystem::path& mediumRoot) {
  using journal_detail::RootLock;
  MediumLeftovers report;
  // The journal's temporary files belong to writers, who hold the lock.
  JournalWriteOptions quick;
  quick.lockWait = std::chrono::milliseconds(2000);
  RootLock lock(mediumRoot, quick);
  if (!lock.held()) return report;
  Journal journal = ReadJournal(mediumRoot);
  // Never delete the only copy of what was interrupted: make it the journal.
  if (journal.state == JournalState::kRead && !journal.readFrom.empty()) {
    std::string error;
    if (!journal_detail::WriteJournal(mediumRoot, lock.fd(), journal, false, &error)) {
      report.failed.push_back(error);
      return report;
    }
  }
  journal_detail::RemoveDeadTemporaries(mediumRoot, &report);
  return report;
}

MediumLeftovers RemoveMediumLeftovers(const std::filesystem::path& mediumRoot) {
  MediumLeftovers report = RemoveJournalLeftovers(mediumRoot);
  // A temporary copy outlives its process only when the process was cut
  // during an install, and then the journal still names what it installed:
  // only those folders are looked into.
  // Streamed copies of ended processes: their copies may be anywhere.
  std::vector<std::string> marks;
  for (const DirEntry& entry : ListDirectory(mediumRoot)) {
    if (entry.isRegular && IsDeadStreamMark(entry.name)) marks.push_back(entry.name);
  }
  const Journal journal = ReadJournal(mediumRoot);
  if (journal.state != JournalState::kRead && marks.empty()) return report;
  std::vector<std::pair<std::string, std::string>> versions;
  bool device = false;
  bool unknown = !marks.empty();
  for (const JournalEntry& entry : journal.entries) {
    if (entry.deviceProgram) {
      device = true;
    } else if (entry.version.empty()) {
      unknown = true;  // a package without a version folder: anywhere below Velmora
    } else {
      versions.emplace_back(entry.name, entry.version);
    }
  }
  for (const DamagedJournalLine& line : journal.damaged) {
    if (line.name.empty() || line.version.empty()) {
      unknown = true;
    } else {
      versions.emplace_back(line.name, line.version);
    }
  }
  if (versions.empty() && !device && !unknown) return report;
  OpenedFolder velmora = OpenFolderPath(mediumRoot, {"Velmora"});
  if (!velmora.fd.valid()) {
    if (!velmora.missing) report.failed.push_back(velmora.error);
    return report;
  }
  if (unknown) {
    const size_t failedBefore = report.failed.size();
    SweepFolder(velmora.fd.get(), velmora.path, mediumRoot, kMaxWalkDepth - 1, {}, report);
    // A mark goes only once its copies are gone.
    if (report.failed.size() == failedBefore) {
      for (const std::string& mark : marks) ::unlink((mediumRoot / mark).c_str());
    }
    return report;
  }
  // The device program's package brings everything but the vehicles.
  if (device) {
    SweepFolder(velmora.fd.get(), velmora.path, mediumRoot, kMaxWalkDepth - 1, "Vehicles", report);
  }
  std::sort(versions.begin(), versions.end());
  versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
  for (const auto& [name, version] : versions) {
    OpenedFolder folder = OpenFolderPath(velmora.path, {"Vehicles", name, version});
    if (!folder.fd.valid()) {
      if (!folder.missing) report.failed.push_back(folder.error);
      continue;
    }
    SweepFolder(folder.fd.get(), folder.path, mediumRoot, kMaxWalkDepth - 4, {}, report);
  }
  return report;
}

bool MarkStreamedCopy(const std::filesystem::path& mediumRoot) {
  const std::filesystem::path mark = StreamMarkPath(mediumRoot);
  const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // On the medium before the first copy is.
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void UnmarkStreamedCopy(const std::filesystem::path& mediumRoot) {
  ::unlink(StreamMarkPath(mediumRoot).c_str());
}

}  // namespace zantor
