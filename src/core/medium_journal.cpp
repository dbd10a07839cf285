#include "core/medium_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "platform/codepage.h"
#include "platform/regular_file.h"

namespace zantor {

namespace {

constexpr std::string_view kHeader = "UpdateZantor journal 1";
constexpr std::string_view kEntryTag = "entry";
constexpr const char* kTemporaryName = "UpdateZantor.journal.new";

std::string Escape(std::string_view field) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(field.size());
  for (char c : field) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 15];
        } else {
          out += c;
        }
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == field.size()) return std::nullopt;
    switch (field[i]) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'x': {
        if (i + 2 >= field.size()) return std::nullopt;
        int high = HexValue(field[i + 1]);
        int low = HexValue(field[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::optional<JournalEntry> ParseEntry(std::string_view line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    std::optional<std::string> field =
        Unescape(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
    if (!field) return std::nullopt;
    fields.push_back(std::move(*field));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() != 5 || fields[0] != kEntryTag) return std::nullopt;
  return JournalEntry{fields[1], fields[2], fields[3], fields[4]};
}

std::string Describe(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

void SetError(std::string* out, std::string text) {
  if (out != nullptr) *out = std::move(text);
}

// Some file systems cannot flush a folder; their renames are as durable as
// they get without it.
bool SyncFolder(int fd) {
  if (::fsync(fd) == 0) return true;
  return errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
}

// Holds an exclusive flock on the medium's root folder: every writer of the
// journal reads, changes and replaces it under this lock.
class RootLock {
 public:
  explicit RootLock(const std::filesystem::path& root)
      : fd_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_.valid()) {
      error_ = errno;
      return;
    }
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Without lock support on the medium one writer at a time is all the
      // program does anyway; go on unlocked.
      if (errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL) error_ = errno;
      break;
    }
  }
  int fd() const { return fd_.get(); }
  int error() const { return error_; }

 private:
  UniqueFd fd_;
  int error_ = 0;
};

// Replaces the journal of `root` by `journal` (or removes it when it holds
// nothing), durably.
bool WriteJournal(const std::filesystem::path& root, int rootFd, const Journal& journal,
                  std::string* error) {
  const std::filesystem::path path = JournalPath(root);
  if (journal.entries.empty() && journal.otherLines.empty()) {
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
  const std::filesystem::path temporary = root / kTemporaryName;
  UniqueFd out(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) {
    SetError(error, Describe("cannot create " + temporary.string(), errno));
    return false;
  }
  if (!WriteAll(out.get(), text) || ::fsync(out.get()) != 0) {
    SetError(error, Describe("cannot write " + temporary.string(), errno));
    out.Reset();
    ::unlink(temporary.c_str());
    return false;
  }
  if (::close(out.Release()) != 0) {
    SetError(error, Describe("cannot write " + temporary.string(), errno));
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    SetError(error, Describe("cannot replace " + path.string(), errno));
    ::unlink(temporary.c_str());
    return false;
  }
  if (!SyncFolder(rootFd)) {
    SetError(error, Describe("cannot flush " + root.string(), errno));
    return false;
  }
  return true;
}

template <typename Change>
bool UpdateJournal(const std::filesystem::path& root, std::string* error, Change change) {
  RootLock lock(root);
  if (lock.fd() < 0 || lock.error() != 0) {
    SetError(error, Describe("cannot lock " + root.string(), lock.error()));
    return false;
  }
  Journal journal = ReadJournal(root);
  if (journal.state == JournalState::kUnreadable) {
    SetError(error, journal.error);
    return false;
  }
  if (!change(journal)) return true;
  return WriteJournal(root, lock.fd(), journal, error);
}

}  // namespace

bool JournalEntry::SamePackage(const JournalEntry& other) const {
  return name == other.name && language == other.language && EqualsNoCase(version, other.version);
}

std::filesystem::path JournalPath(const std::filesystem::path& mediumRoot) {
  return mediumRoot / kJournalFileName;
}

std::string FormatJournal(const Journal& journal) {
  std::string text(kHeader);
  text += '\n';
  for (const JournalEntry& entry : journal.entries) {
    text += kEntryTag;
    for (const std::string* field : {&entry.name, &entry.version, &entry.language, &entry.since}) {
      text += '\t';
      text += Escape(*field);
    }
    text += '\n';
  }
  for (const std::string& line : journal.otherLines) {
    text += line;
    text += '\n';
  }
  return text;
}

Journal ParseJournal(std::string_view text) {
  Journal journal;
  // Lines may end in CR LF (the file edited on another system).
  auto line = [](std::string_view text) {
    while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
  };
  size_t end = text.find('\n');
  if (end == std::string_view::npos || line(text.substr(0, end)) != kHeader) {
    journal.state = JournalState::kUnreadable;
    journal.error = "bad header";
    return journal;
  }
  journal.state = JournalState::kRead;
  text.remove_prefix(end + 1);
  while (!text.empty()) {
    end = text.find('\n');
    const std::string_view current = line(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (current.empty()) continue;
    if (std::optional<JournalEntry> entry = ParseEntry(current)) {
      journal.entries.push_back(std::move(*entry));
    } else {
      journal.otherLines.emplace_back(current);
    }
  }
  return journal;
}

Journal ReadJournal(const std::filesystem::path& mediumRoot) {
  const std::filesystem::path path = JournalPath(mediumRoot);
  Journal journal;
  auto unreadable = [&](std::string why) {
    journal.state = JournalState::kUnreadable;
    journal.error = path.string() + ": " + std::move(why);
    return journal;
  };
  // Never blocks on a FIFO or a device put there.
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) {
    if (errno == ENOENT) return journal;
    if (errno == ELOOP) return unreadable("not a regular file");
    return unreadable(std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return unreadable(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return unreadable("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kJournalMaxBytes) return unreadable("too large");
  std::string text(kJournalMaxBytes + 1, '\0');
  size_t length = 0;
  while (length < text.size()) {
    ssize_t n = ::read(in.get(), text.data() + length, text.size() - length);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return unreadable(std::strerror(errno));
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  if (length > kJournalMaxBytes) return unreadable("too large");
  text.resize(length);
  journal = ParseJournal(text);
  if (journal.state == JournalState::kUnreadable) return unreadable(journal.error);
  return journal;
}

bool AddJournalEntry(const std::filesystem::path& mediumRoot, const JournalEntry& entry,
                     std::string* error) {
  return UpdateJournal(mediumRoot, error, [&entry](Journal& journal) {
    std::erase_if(journal.entries,
                  [&entry](const JournalEntry& other) { return other.SamePackage(entry); });
    journal.entries.push_back(entry);
    return true;
  });
}

bool RemoveJournalEntry(const std::filesystem::path& mediumRoot, const JournalEntry& entry,
                        std::string* error) {
  return UpdateJournal(mediumRoot, error, [&entry](Journal& journal) {
    return std::erase_if(journal.entries, [&entry](const JournalEntry& other) {
             return other.SamePackage(entry);
           }) > 0;
  });
}

std::string JournalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace zantor
