#include "core/journal_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/directory.h"
#include "platform/process_identity.h"

namespace zantor::journal_detail {

namespace {

// The number at the start of `text`, of at most `maxDigits` digits; it is
// taken off `text`.
std::optional<uint64_t> TakeNumber(std::string_view& text, size_t maxDigits) {
  size_t digits = 0;
  uint64_t value = 0;
  while (digits < text.size() && digits < maxDigits && text[digits] >= '0' && text[digits] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

// A full medium has no cluster for a new file, but the journal's own
// clusters take a text no longer than before: write it over the journal.
// Not atomic; a cut leaves damaged lines, never a trusted wrong entry.
bool RewriteInPlace(const std::filesystem::path& path, std::string_view text, std::string* error) {
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!out.valid() || ::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < text.size()) {
    SetError(error, Describe("cannot rewrite " + path.string(), out.valid() ? ENOSPC : errno));
    return false;
  }
  if (!WriteAll(out.get(), text) || ::ftruncate(out.get(), static_cast<off_t>(text.size())) != 0 ||
      ::fsync(out.get()) != 0) {
    SetError(error, Describe("cannot rewrite " + path.string(), errno));
    return false;
  }
  return true;
}

}  // namespace

std::string Describe(const std::string& what, int error) {
  return what + ": " + std::generic_category().message(error);
}

void SetError(std::string* out, std::string text) {
  if (out != nullptr) *out = std::move(text);
}

std::optional<TemporaryOwner> JournalTemporaryOwner(std::string_view name) {
  const std::string prefix = std::string(kJournalFileName) + ".";
  constexpr std::string_view kSuffix = ".new";
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  name.remove_suffix(kSuffix.size());
  TemporaryOwner owner;
  const std::optional<uint64_t> pid = TakeNumber(name, 10);
  if (!pid || *pid == 0 || *pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  owner.pid = static_cast<pid_t>(*pid);
  if (name.empty()) return owner;
  if (name.front() != '-') return std::nullopt;
  name.remove_prefix(1);
  owner.start = TakeNumber(name, 20);
  if (!owner.start || !name.empty()) return std::nullopt;
  return owner;
}

std::filesystem::path OwnTemporary(const std::filesystem::path& root) {
  return root / (std::string(kJournalFileName) + "." + OwnProcessTag() + ".new");
}

RootLock::RootLock(const std::filesystem::path& root, const JournalWriteOptions& options)
    : fd_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (!fd_.valid()) {
    error_ = Describe("cannot lock " + root.string(), errno);
    return;
  }
  const auto until = std::chrono::steady_clock::now() + options.lockWait;
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return;
    if (errno == EINTR) continue;
    // Without lock support on the medium one writer at a time is all the
    // program does anyway; go on unlocked.
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) return;
    if (errno != EWOULDBLOCK) {
      error_ = Describe("cannot lock " + root.string(), errno);
      return;
    }
    if (options.cancelled && options.cancelled()) {
      error_ = "stopped while waiting for another program to release the medium " + root.string();
      return;
    }
    if (std::chrono::steady_clock::now() >= until) {
      error_ = "the medium " + root.string() + " is held by another program (waited " +
               std::to_string(options.lockWait.count() / 1000) + " s)";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<std::string> ReadJournalBytes(const std::filesystem::path& path, std::string& why) {
  why.clear();
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) {
    if (errno != ENOENT)
      why = errno == ELOOP ? "not a regular file" : std::generic_category().message(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0)
    why = std::generic_category().message(errno);
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (static_cast<uint64_t>(st.st_size) > kJournalMaxBytes)
    why = "too large";
  if (!why.empty()) return std::nullopt;
  // What the card kept, not what we wrote and the cache still holds.
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_DONTNEED);
  std::string text(kJournalMaxBytes + 1, '\0');
  size_t length = 0;
  while (length < text.size()) {
    ssize_t n = ::read(in.get(), text.data() + length, text.size() - length);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      why = std::generic_category().message(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  if (length > kJournalMaxBytes) {
    why = "too large";
    return std::nullopt;
  }
  text.resize(length);
  return text;
}

Journal ReadJournalFile(const std::filesystem::path& path) {
  std::string why;
  const std::optional<std::string> text = ReadJournalBytes(path, why);
  Journal journal;
  if (text) journal = ParseJournal(*text);
  if (!text && why.empty()) return journal;
  if (!text) journal.error = why;
  if (!text || journal.state == JournalState::kUnreadable) {
    journal.state = JournalState::kUnreadable;
    journal.error = path.string() + ": " + journal.error;
  }
  return journal;
}

// A full medium has no cluster for a new file, but the journal's own
// clusters take a text no longer than before: write it over the journal.

void RemoveDeadTemporaries(const std::filesystem::path& root, MediumLeftovers* report) {
  for (const DirEntry& item : ListDirectory(root)) {
    const std::optional<TemporaryOwner> owner = JournalTemporaryOwner(item.name);
    // Ours is not in use while we hold the lock.
    if (!owner || (owner->pid != ::getpid() && !OwnerEnded(owner->pid, owner->start))) continue;
    const std::filesystem::path path = root / item.name;
    if (::unlink(path.c_str()) == 0) {
      if (report != nullptr) report->removed.push_back(item.name);
    } else if (errno != ENOENT && report != nullptr) {
      report->failed.push_back(Describe(item.name, errno));
    }
  }
}

bool WriteJournal(const std::filesystem::path& root, int rootFd, const Journal& journal,
                  bool mayRewriteInPlace, std::string* error) {
  const std::filesystem::path path = JournalPath(root);
  if (journal.Empty()) {
    // A temporary file left by a cut would read as the journal once it is gone.
    RemoveDeadTemporaries(root, nullptr);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      SetError(error, Describe("cannot remove " + path.string(), errno));
      return false;
    }
    if (!SyncFolder(rootFd)) {
      SetError(error, Describe("cannot flush " + root.string(), errno));
      return false;
    }
    return true;
  }
  const std::string text = FormatJournal(journal);
  if (text.size() > kJournalMaxBytes) {
    SetError(error, path.string() + " is full (" + std::to_string(journal.entries.size()) +
                        " interrupted installations)");
    return false;
  }
  AtomicReplaceOptions replace;
  replace.temporary = OwnTemporary(root);
  int code = 0;
  if (!ReplaceFileAtomically(path, text, replace, error, &code)) {
    if (!(mayRewriteInPlace && (code == ENOSPC || code == EDQUOT) && journal.readFrom.empty() &&
          RewriteInPlace(path, text, error))) {
      return false;
    }
  }
  std::string why;
  const std::optional<std::string> back = ReadJournalBytes(path, why);
  if (!back || *back != text) {
    SetError(error, "the journal on the medium " + root.string() +
                        " reads back differently from what was written (" + path.string() + ")");
    return false;
  }
  if (!journal.readFrom.empty()) RemoveDeadTemporaries(root, nullptr);
  return true;
}

}  // namespace zantor::journal_detail
