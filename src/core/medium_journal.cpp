#include "core/medium_journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/codepage.h"
#include "platform/directory.h"
#include "platform/regular_file.h"

namespace zantor {

namespace {

constexpr std::string_view kHeader = "UpdateZantor journal 2";
constexpr std::string_view kFirstFormHeader = "UpdateZantor journal 1";
constexpr std::string_view kEntryTag = "entry";
constexpr std::string_view kDeviceKind = "device";
constexpr std::string_view kPackageKind = "package";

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

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

std::string LineSum(std::string_view text) {
  const uLong sum =
      crc32_z(crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()), text.size());
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(sum & 0xffffffffUL));
  return hex;
}

bool IsSum(std::string_view field) {
  return field.size() == 8 && std::all_of(field.begin(), field.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<JournalEntry> EntryOfFields(const std::vector<std::string_view>& fields) {
  JournalEntry entry;
  std::string* targets[] = {&entry.name, &entry.version, &entry.language, &entry.since};
  for (size_t i = 0; i < 4; ++i) {
    std::optional<std::string> field = Unescape(fields[i + 1]);
    if (!field) return std::nullopt;
    *targets[i] = std::move(*field);
  }
  return entry;
}

// A line of the first form: five fields, no kind, no checksum.
std::optional<JournalEntry> ParseFirstFormEntry(std::string_view line) {
  const std::vector<std::string_view> fields = SplitFields(line);
  if (fields.size() != 5 || fields[0] != kEntryTag) return std::nullopt;
  return EntryOfFields(fields);
}

enum class LineKind { kEntry, kDamaged, kOther };

// A line of the second form. A line that carries a checksum, or claims to be
// an entry, and does not check out is damaged; any other line is kept as it
// stands.
LineKind ParseSecondFormLine(std::string_view line, JournalEntry& entry,
                             DamagedJournalLine& damaged) {
  const std::vector<std::string_view> fields = SplitFields(line);
  const size_t lastTab = line.rfind('\t');
  const bool sumMatches = lastTab != std::string_view::npos && IsSum(fields.back()) &&
                          LineSum(line.substr(0, lastTab)) == fields.back();
  const bool claimsEntry = fields[0] == kEntryTag;
  if (sumMatches && claimsEntry && fields.size() == 7 &&
      (fields[5] == kDeviceKind || fields[5] == kPackageKind)) {
    if (std::optional<JournalEntry> parsed = EntryOfFields(fields)) {
      entry = std::move(*parsed);
      entry.deviceProgram = fields[5] == kDeviceKind;
      return LineKind::kEntry;
    }
  }
  if (sumMatches || (!claimsEntry && !IsSum(fields.back()))) return LineKind::kOther;
  damaged.line = std::string(line);
  if (fields.size() >= 3) {
    damaged.name = Unescape(fields[1]).value_or(std::string());
    damaged.version = Unescape(fields[2]).value_or(std::string());
  }
  return LineKind::kDamaged;
}

// The same text, or one with a single bit flipped, but never in its last
// byte: the header's form number, which a later program may have changed.
bool OneBitFrom(std::string_view read, std::string_view written) {
  if (read.size() != written.size() || read.empty() || read.back() != written.back()) return false;
  int bits = 0;
  for (size_t i = 0; i < read.size() && bits <= 1; ++i) {
    bits += std::popcount(static_cast<unsigned>(static_cast<unsigned char>(read[i]) ^
                                                static_cast<unsigned char>(written[i])));
  }
  return bits <= 1;
}

// Each entry stands twice in the file: the second copy adds nothing.
void AddEntry(Journal& journal, JournalEntry entry) {
  if (std::find(journal.entries.begin(), journal.entries.end(), entry) == journal.entries.end()) {
    journal.entries.push_back(std::move(entry));
  }
}

// What one flipped bit can make of an entry line `good`: the line with one
// byte changed, a piece of its start or end when the bit made a line end,
// or the line with one more byte when it took the file's last line end.
bool DamagedCopyOf(std::string_view damaged, std::string_view good) {
  if (damaged.size() == good.size()) {
    size_t differing = 0;
    for (size_t i = 0; i < good.size() && differing <= 1; ++i) differing += damaged[i] != good[i];
    return differing <= 1;
  }
  // The file's last line end turned into another byte.
  if (damaged.size() == good.size() + 1) return damaged.substr(0, good.size()) == good;
  return damaged.size() < good.size() && (good.substr(0, damaged.size()) == damaged ||
                                          good.substr(good.size() - damaged.size()) == damaged);
}

// Mends what the copies allow: a damaged line that is a damaged copy of an
// entry read intact goes, and a line whose end was flipped away (two lines
// run together) gives back the entries on either side of that byte.
void MendDamaged(Journal& journal, std::vector<std::string>& goodLines) {
  std::vector<DamagedJournalLine> left;
  for (DamagedJournalLine& line : journal.damaged) {
    bool mended = false;
    // Only where a line end could have been, and not in a line far longer
    // than two entries.
    constexpr size_t kLongestPair = 8192;
    for (size_t at = 1; !mended && line.line.size() <= kLongestPair && at + 1 < line.line.size();
         ++at) {
      if (std::popcount(static_cast<unsigned>(static_cast<unsigned char>(line.line[at]) ^ '\n')) !=
          1) {
        continue;
      }
      JournalEntry first;
      JournalEntry second;
      DamagedJournalLine unused;
      const std::string_view whole(line.line);
      if (ParseSecondFormLine(whole.substr(0, at), first, unused) == LineKind::kEntry &&
          ParseSecondFormLine(whole.substr(at + 1), second, unused) == LineKind::kEntry) {
        goodLines.emplace_back(whole.substr(0, at));
        goodLines.emplace_back(whole.substr(at + 1));
        AddEntry(journal, std::move(first));
        AddEntry(journal, std::move(second));
        mended = true;
      }
    }
    if (mended) continue;
    left.push_back(std::move(line));
  }
  std::erase_if(left, [&goodLines](const DamagedJournalLine& line) {
    return std::any_of(goodLines.begin(), goodLines.end(),
                       [&line](const std::string& good) { return DamagedCopyOf(line.line, good); });
  });
  journal.damaged = std::move(left);
}

std::string Describe(const std::string& what, int error) {
  return what + ": " + std::generic_category().message(error);
}

void SetError(std::string* out, std::string text) {
  if (out != nullptr) *out = std::move(text);
}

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

// "UpdateZantor.journal.<pid>.new"
std::optional<pid_t> JournalTemporaryPid(std::string_view name) {
  const std::string prefix = std::string(kJournalFileName) + ".";
  if (name.size() < 4 || name.substr(name.size() - 4) != ".new") return std::nullopt;
  std::optional<pid_t> pid = PidInName(name, prefix, ".new");
  if (!pid || prefix.size() + std::to_string(*pid).size() + 4 != name.size()) return std::nullopt;
  return pid;
}

std::filesystem::path OwnTemporary(const std::filesystem::path& root) {
  return root / (std::string(kJournalFileName) + "." + std::to_string(::getpid()) + ".new");
}

// Holds an exclusive flock on the medium's root folder: every writer of the
// journal reads, changes and replaces it under this lock. Another process
// holding it is waited for, but never for ever.
class RootLock {
 public:
  RootLock(const std::filesystem::path& root, const JournalWriteOptions& options)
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
  int fd() const { return fd_.get(); }
  const std::string& error() const { return error_; }

 private:
  UniqueFd fd_;
  std::string error_;
};

// The bytes of a journal file (the journal or a temporary one) as the card
// keeps them, never blocking on a FIFO or following a link. Nothing, with
// `why`, when it is absent (`why` empty) or cannot be read.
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

void RemoveDeadTemporaries(const std::filesystem::path& root, MediumLeftovers* report) {
  for (const DirEntry& item : ListDirectory(root)) {
    const std::optional<pid_t> pid = JournalTemporaryPid(item.name);
    if (!pid || (*pid != ::getpid() && ProcessRuns(*pid))) continue;
    const std::filesystem::path path = root / item.name;
    if (::unlink(path.c_str()) == 0) {
      if (report != nullptr) report->removed.push_back(item.name);
    } else if (errno != ENOENT && report != nullptr) {
      report->failed.push_back(Describe(item.name, errno));
    }
  }
}

// Replaces the journal of `root` by `journal` (or removes it when it holds
// nothing), durably, and reads it back.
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

template <typename Change>
bool UpdateJournal(const std::filesystem::path& root, std::string* error,
                   const JournalWriteOptions& options, bool mayRewriteInPlace, Change change) {
  RootLock lock(root, options);
  if (lock.fd() < 0 || !lock.error().empty()) {
    SetError(error, lock.error());
    return false;
  }
  Journal journal = ReadJournal(root);
  if (journal.state == JournalState::kUnreadable) {
    SetError(error, journal.error);
    return false;
  }
  // A journal read from a cut rewrite's temporary file is made the journal.
  if (!change(journal) && journal.readFrom.empty()) return true;
  return WriteJournal(root, lock.fd(), journal, mayRewriteInPlace, error);
}

}  // namespace

bool JournalEntry::SamePackage(const JournalEntry& other) const {
  return name == other.name && language == other.language && EqualsNoCase(version, other.version);
}

bool JournalEntry::SameVersion(const std::string& otherName,
                               const std::string& otherVersion) const {
  return !version.empty() && name == otherName && EqualsNoCase(version, otherVersion);
}

bool Journal::NamesDeviceProgram() const {
  return std::any_of(entries.begin(), entries.end(),
                     [](const JournalEntry& entry) { return entry.deviceProgram; });
}

bool Journal::Unverified() const { return state == JournalState::kUnreadable || !damaged.empty(); }

bool Journal::NamesVersion(const std::string& name, const std::string& version) const {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const JournalEntry& entry) { return entry.SameVersion(name, version); }) ||
         std::any_of(damaged.begin(), damaged.end(), [&](const DamagedJournalLine& line) {
           return !line.version.empty() && line.name == name && EqualsNoCase(line.version, version);
         });
}

std::filesystem::path JournalPath(const std::filesystem::path& mediumRoot) {
  return mediumRoot / kJournalFileName;
}

std::string FormatJournal(const Journal& journal) {
  std::string text(kHeader);
  text += '\n';
  for (const JournalEntry& entry : journal.entries) {
    std::string line(kEntryTag);
    for (const std::string* field : {&entry.name, &entry.version, &entry.language, &entry.since}) {
      line += '\t';
      line += Escape(*field);
    }
    line += '\t';
    line += entry.deviceProgram ? kDeviceKind : kPackageKind;
    const std::string sum = LineSum(line);
    line += '\t';
    line += sum;
    line += '\n';
    // Twice: a bit the card flips in one copy is mended from the other.
    text += line;
    text += line;
  }
  for (const DamagedJournalLine& line : journal.damaged) {
    text += line.line;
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
  std::string_view header =
      end == std::string_view::npos ? std::string_view() : line(text.substr(0, end));
  // A header one bit off is still the header (the second form first when it
  // is one bit from both); so is one whose line end a bit turned into
  // another byte, which then starts the first entry line.
  size_t rest = end == std::string_view::npos ? text.size() : end + 1;
  if (header != kHeader && header != kFirstFormHeader && header.size() > kHeader.size() &&
      std::popcount(
          static_cast<unsigned>(static_cast<unsigned char>(header[kHeader.size()]) ^ '\n')) == 1 &&
      (header.substr(0, kHeader.size()) == kHeader ||
       header.substr(0, kHeader.size()) == kFirstFormHeader)) {
    rest = kHeader.size() + 1;
    header = header.substr(0, kHeader.size());
  }
  const bool firstForm = header == kFirstFormHeader ||
                         (!OneBitFrom(header, kHeader) && OneBitFrom(header, kFirstFormHeader));
  if (!firstForm && !OneBitFrom(header, kHeader)) {
    journal.state = JournalState::kUnreadable;
    journal.error = "bad header";
    return journal;
  }
  journal.state = JournalState::kRead;
  std::vector<std::string> goodLines;  // entry lines that check out, as read
  text.remove_prefix(rest);
  while (!text.empty()) {
    end = text.find('\n');
    const std::string_view current = line(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (current.empty()) continue;
    if (firstForm) {
      if (std::optional<JournalEntry> entry = ParseFirstFormEntry(current)) {
        AddEntry(journal, std::move(*entry));
      } else {
        journal.otherLines.emplace_back(current);
      }
      continue;
    }
    JournalEntry entry;
    DamagedJournalLine damaged;
    switch (ParseSecondFormLine(current, entry, damaged)) {
      case LineKind::kEntry:
        AddEntry(journal, std::move(entry));
        goodLines.emplace_back(current);
        break;
      case LineKind::kDamaged:
        journal.damaged.push_back(std::move(damaged));
        break;
      case LineKind::kOther:
        journal.otherLines.emplace_back(current);
        break;
    }
  }
  MendDamaged(journal, goodLines);
  return journal;
}

Journal ReadJournal(const std::filesystem::path& mediumRoot) {
  Journal journal = ReadJournalFile(JournalPath(mediumRoot));
  if (journal.state != JournalState::kAbsent) return journal;
  // A rename cut on FAT or exFAT can leave only the new text under its
  // temporary name; the newest one with an intact header is the journal.
  std::filesystem::file_time_type newest{};
  for (const DirEntry& item : ListDirectory(mediumRoot)) {
    if (!JournalTemporaryPid(item.name)) continue;
    const std::filesystem::path path = mediumRoot / item.name;
    Journal candidate = ReadJournalFile(path);
    if (candidate.state != JournalState::kRead) continue;
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(path, ec);
    if (ec || (!journal.readFrom.empty() && written < newest)) continue;
    newest = written;
    journal = std::move(candidate);
    journal.readFrom = path;
  }
  return journal;
}

namespace {

void Record(Journal& journal, const JournalEntry& entry) {
  std::erase_if(journal.entries,
                [&entry](const JournalEntry& other) { return other.SamePackage(entry); });
  journal.entries.push_back(entry);
}

}  // namespace

uint64_t JournalBytesWith(const std::filesystem::path& mediumRoot, const JournalEntry& entry) {
  Journal journal = ReadJournal(mediumRoot);
  if (journal.state == JournalState::kUnreadable) journal = Journal{};
  Record(journal, entry);
  return FormatJournal(journal).size();
}

bool AddJournalEntry(const std::filesystem::path& mediumRoot, const JournalEntry& entry,
                     std::string* error, const JournalWriteOptions& options) {
  return UpdateJournal(mediumRoot, error, options, false, [&entry](Journal& journal) {
    Record(journal, entry);
    return true;
  });
}

bool RemoveJournalEntry(const std::filesystem::path& mediumRoot, const JournalEntry& entry,
                        std::string* error, const JournalWriteOptions& options) {
  return UpdateJournal(mediumRoot, error, options, true, [&entry](Journal& journal) {
    size_t removed = std::erase_if(journal.entries, [&entry](const JournalEntry& other) {
      return entry.version.empty() ? other.SamePackage(entry)
                                   : other.SameVersion(entry.name, entry.version);
    });
    // The card is whole again as far as anyone can tell: the damaged
    // lines were shown, and installing any version clears them.
    removed += journal.damaged.size();
    journal.damaged.clear();
    return removed > 0;
  });
}

bool ClearDamagedJournalLines(const std::filesystem::path& mediumRoot, size_t* cleared,
                              std::string* error, const JournalWriteOptions& options) {
  if (cleared != nullptr) *cleared = 0;
  return UpdateJournal(mediumRoot, error, options, true, [cleared](Journal& journal) {
    if (cleared != nullptr) *cleared = journal.damaged.size();
    const bool any = !journal.damaged.empty();
    journal.damaged.clear();
    return any;
  });
}

MediumLeftovers RemoveJournalLeftovers(const std::filesystem::path& mediumRoot) {
  MediumLeftovers report;
  // The journal's temporary files belong to writers, who hold the lock.
  JournalWriteOptions quick;
  quick.lockWait = std::chrono::milliseconds(2000);
  RootLock lock(mediumRoot, quick);
  if (lock.fd() >= 0 && lock.error().empty()) {
    Journal journal = ReadJournal(mediumRoot);
    // Never delete the only copy of what was interrupted: make it the journal.
    bool keep = false;
    if (journal.state == JournalState::kRead && !journal.readFrom.empty()) {
      std::string error;
      keep = !WriteJournal(mediumRoot, lock.fd(), journal, false, &error);
      if (keep) report.failed.push_back(error);
    }
    if (!keep) RemoveDeadTemporaries(mediumRoot, &report);
  }
  return report;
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
