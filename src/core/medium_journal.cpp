#include "core/medium_journal.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <system_error>

#include "core/journal_file.h"
#include "platform/codepage.h"
#include "platform/directory.h"

namespace zantor {

namespace {

using journal_detail::RootLock;
using journal_detail::SetError;
using journal_detail::WriteJournal;

// `change` edits the parsed journal and returns whether it altered anything; false normally skips
// the write. The lock spans reading and writing, since an entry added by another process in
// between would otherwise be lost.
template <typename Change>
bool UpdateJournal(const std::filesystem::path& root, std::string* error,
                   const JournalWriteOptions& options, bool mayRewriteInPlace, Change change) {
  RootLock lock(root, options);
  if (lock.fd() < 0 || !lock.error().empty()) {
    SetError(error, lock.error());
    return false;
  }
  Journal journal = ReadJournal(root);
  // Writing now would replace entries that could not be read, so the update stops and leaves the
  // file alone. An absent journal passes and starts out empty.
  if (journal.state == JournalState::kUnreadable) {
    SetError(error, journal.error);
    return false;
  }
  // A journal read from a cut rewrite's temporary file is made the journal.
  if (!change(journal) && journal.readFrom.empty()) return true;
  return WriteJournal(root, lock.fd(), journal, mayRewriteInPlace, error);
}

void Record(Journal& journal, const JournalEntry& entry) {
  std::erase_if(journal.entries,
                [&entry](const JournalEntry& other) { return other.SamePackage(entry); });
  journal.entries.push_back(entry);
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

// Language plays no part here. Damaged lines count as well, so a version whose entry line was
// corrupted still shows up as interrupted.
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

Journal ReadJournal(const std::filesystem::path& mediumRoot) {
  Journal journal = journal_detail::ReadJournalFile(JournalPath(mediumRoot));
  if (journal.state != JournalState::kAbsent) return journal;
  // A rename cut on FAT or exFAT can leave only the new text under its
  // temporary name; the newest one with an intact header is the journal.
  std::filesystem::file_time_type newest{};
  for (const DirEntry& item : ListDirectory(mediumRoot)) {
    if (!journal_detail::JournalTemporaryOwner(item.name)) continue;
    const std::filesystem::path path = mediumRoot / item.name;
    Journal candidate = journal_detail::ReadJournalFile(path);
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

// The result has a fixed 20 characters, such as 2026-12-15T13:39:09Z, and fits the buffer.
// gmtime_r fills a local struct, so threads do not share a result.
std::string JournalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace zantor
