// The journal of installations under way, "UpdateZantor.journal" at the root
// of a medium. The installer adds a package's entry before the first file of
// the package reaches the medium and removes it once the package is complete
// and flushed; an entry found later names an installation that was cut (the
// card pulled, the process killed, the power lost) and whose files on the
// medium are partial.
//
// Format (UTF-8 or raw bytes, "\n" line ends; CR LF is read too):
//
//   UpdateZantor journal 2
//   entry<TAB>name<TAB>version<TAB>language<TAB>since<TAB>kind<TAB>crc
//
// `kind` is "device" for the device program's package and "package" for any
// other; `crc` is the CRC-32 (8 lower-case hex digits) of the line before its
// last TAB, so one damaged line is known as damaged and the others still
// count. Each entry line is written twice: a copy that one flipped bit
// damaged (a byte changed, a line end made or lost, the header's bit) is
// mended from the other, and the next rewrite writes both anew. Readers of
// this form that predate the second copy read it as the same entry twice. Journals of the first
// form ("UpdateZantor journal 1", entries of five fields without kind or crc) are still read; a
// rewrite writes the second form. Inside a field "\\", tab, CR, LF and the other control bytes are
// written as
// "\\\\", "\\t", "\\r", "\\n" and "\\xHH", so no name can forge a line or a
// field. Lines that are not entries of this form are kept as they stand on
// every rewrite, and so are damaged lines (those with no intact copy) until
// a successful install of any version, or ClearDamagedJournalLines, clears
// them. The file is replaced atomically (a temporary file
// "UpdateZantor.journal.<pid>-<start>.new", named for the writing process
// and its start time, in the same folder, fsync, rename, fsync
// of the folder) while the medium's root folder is locked (flock), and read
// back before it is relied upon, so two of our processes never lose each
// other's entries and a card that keeps other bytes than it was given is
// caught. On FAT and exFAT a rename is not atomic: a cut can leave only the
// temporary file, which is then read as the journal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zantor {

inline constexpr const char* kJournalFileName = "UpdateZantor.journal";
// Larger files are refused when read, and never written.
inline constexpr size_t kJournalMaxBytes = size_t{64} * 1024;

struct JournalEntry {
  std::string name;            // vehicle folder in lower case, or the package's base name
  std::string version;         // version folder; empty for a package without diag.bin
  std::string language;        // upper case, as the inventory lists it
  std::string since;           // start of the installation, UTC, "2026-12-15T13:39:09Z"
  bool deviceProgram = false;  // the device program's package (it brings cfg.ini)

  // The same package: name and language equal, version without regard to
  // case (the medium's folder may be spelt differently).
  bool SamePackage(const JournalEntry& other) const;
  // The same vehicle version (any language): its languages share files such
  // as diag.bin, so a cut in one leaves all of them partial.
  bool SameVersion(const std::string& otherName, const std::string& otherVersion) const;
  bool operator==(const JournalEntry&) const = default;
};

enum class JournalState {
  kAbsent,      // no journal: nothing was interrupted
  kRead,        // entries (possibly none) read
  kUnreadable,  // it exists but cannot be read: what was interrupted is unknown
};

// An entry line whose checksum does not match: kept and reported, never
// trusted. `name` and `version` are what its fields seem to say (empty when
// they cannot be read), so an install of that version can clear it.
struct DamagedJournalLine {
  std::string line;
  std::string name;
  std::string version;
  bool operator==(const DamagedJournalLine&) const = default;
};

struct Journal {
  JournalState state = JournalState::kAbsent;
  std::vector<JournalEntry> entries;
  std::vector<std::string> otherLines;  // lines that are not entries, kept on rewrite
  std::vector<DamagedJournalLine> damaged;
  std::string error;  // kUnreadable: why, e.g. "bad header"
  // Read from a temporary file left by a cut rewrite (the journal missing).
  std::filesystem::path readFrom{};

  bool Empty() const { return entries.empty() && otherLines.empty() && damaged.empty(); }
  // An entry (or a damaged line) names the device program's package, or a
  // version (any language) of vehicle `name`.
  bool NamesDeviceProgram() const;
  bool NamesVersion(const std::string& name, const std::string& version) const;
  // What was cut is not known for sure (an entry with no intact copy, or a
  // journal that cannot be read): no version on the medium can be trusted.
  bool Unverified() const;
};

// How long a writer waits for another process's lock on the medium's root
// before it gives up.
inline constexpr std::chrono::milliseconds kJournalLockWait{15000};

struct JournalWriteOptions {
  // Polled while waiting for the lock (may be empty); true gives up at once.
  std::function<bool()> cancelled{};
  std::chrono::milliseconds lockWait = kJournalLockWait;
};

// The journal file of the medium whose root folder is `mediumRoot`.
std::filesystem::path JournalPath(const std::filesystem::path& mediumRoot);

// Reads the journal of `mediumRoot`. A file that cannot be opened or read,
// is not a regular file, lacks the header line or exceeds kJournalMaxBytes is
// kUnreadable, never kAbsent. Without a journal, the newest temporary file
// with an intact header line is read instead (`readFrom` names it).
Journal ReadJournal(const std::filesystem::path& mediumRoot);

// Records `entry` (replacing an entry of the same package), flushes the
// journal to the medium and reads it back. False with `error` set (naming the
// medium) when it could not be written or read back differently, or the lock
// was not had in time; an unreadable journal is never replaced.
bool AddJournalEntry(const std::filesystem::path& mediumRoot, const JournalEntry& entry,
                     std::string* error = nullptr, const JournalWriteOptions& options = {});

// The size in bytes of the journal of `mediumRoot` once `entry` is recorded,
// as AddJournalEntry would write it.
uint64_t JournalBytesWith(const std::filesystem::path& mediumRoot, const JournalEntry& entry);

// After a successful install of `entry`'s package: removes every entry of the
// same version in any language (or, without a version, of the same package)
// and every damaged line; the file goes away when nothing is left in it. On a full medium, where no
// new file can be made, the journal is rewritten in place. A journal without such an entry is left
// untouched.
bool RemoveJournalEntry(const std::filesystem::path& mediumRoot, const JournalEntry& entry,
                        std::string* error = nullptr, const JournalWriteOptions& options = {});

// Removes the damaged lines (the user was shown them and chose to go on);
// `cleared` (optional) gets how many there were. False with `error` set as
// for RemoveJournalEntry.
bool ClearDamagedJournalLines(const std::filesystem::path& mediumRoot, size_t* cleared = nullptr,
                              std::string* error = nullptr,
                              const JournalWriteOptions& options = {});

// What a sweep of leftovers removed (paths below the medium's root).
struct MediumLeftovers {
  std::vector<std::string> removed;
  std::vector<std::string> failed;  // could not be removed, with the reason
};

// The current time as journal entries hold it (UTC).
std::string JournalTimeNow();

// The text of a journal (always the second form) and the other way round;
// exposed for tests.
std::string FormatJournal(const Journal& journal);
Journal ParseJournal(std::string_view text);

}  // namespace zantor
