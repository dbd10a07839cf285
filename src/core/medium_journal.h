// The journal of installations under way, "UpdateZantor.journal" at the root
// of a medium. The installer adds a package's entry before the first file of
// the package reaches the medium and removes it once the package is complete
// and flushed; an entry found later names an installation that was cut (the
// card pulled, the process killed, the power lost) and whose files on the
// medium are partial.
//
// Format (UTF-8 or raw bytes, "\n" line ends; CR LF is read too):
//
//   UpdateZantor journal 1
//   entry<TAB>name<TAB>version<TAB>language<TAB>since
//
// Inside a field "\\", tab, CR, LF and the other control bytes are written as
// "\\\\", "\\t", "\\r", "\\n" and "\\xHH", so no name can forge a line or a
// field. Lines that are not entries of this form are kept as they stand on
// every rewrite. The file is replaced atomically (a temporary file in the
// same folder, fsync, rename, fsync of the folder) while the medium's root
// folder is locked (flock), so two of our processes never lose each other's
// entries.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zantor {

inline constexpr const char* kJournalFileName = "UpdateZantor.journal";
// Larger files are refused when read, and never written.
inline constexpr size_t kJournalMaxBytes = 64 * 1024;

struct JournalEntry {
  std::string name;      // vehicle folder in lower case, or the package's base name
  std::string version;   // version folder; empty for a package without diag.bin
  std::string language;  // upper case, as the inventory lists it
  std::string since;     // start of the installation, UTC, "2026-12-15T13:39:09Z"

  // The same package: name and language equal, version without regard to
  // case (the medium's folder may be spelt differently).
  bool SamePackage(const JournalEntry& other) const;
  bool operator==(const JournalEntry&) const = default;
};

enum class JournalState {
  kAbsent,      // no journal: nothing was interrupted
  kRead,        // entries (possibly none) read
  kUnreadable,  // it exists but cannot be read: what was interrupted is unknown
};

struct Journal {
  JournalState state = JournalState::kAbsent;
  std::vector<JournalEntry> entries;
  std::vector<std::string> otherLines;  // lines that are not entries, kept on rewrite
  std::string error;                    // kUnreadable: why, e.g. "bad header"
};

// The journal file of the medium whose root folder is `mediumRoot`.
std::filesystem::path JournalPath(const std::filesystem::path& mediumRoot);

// Reads the journal of `mediumRoot`. A file that cannot be opened or read,
// is not a regular file, lacks the header line or exceeds kJournalMaxBytes is
// kUnreadable, never kAbsent.
Journal ReadJournal(const std::filesystem::path& mediumRoot);

// Records `entry` (replacing an entry of the same package) and flushes the
// journal to the medium. False with `error` set when it could not be written;
// an unreadable journal is never replaced.
bool AddJournalEntry(const std::filesystem::path& mediumRoot, const JournalEntry& entry,
                     std::string* error = nullptr);

// Removes every entry of the same package as `entry`; the file goes away when
// nothing is left in it. A journal without such an entry is left untouched.
bool RemoveJournalEntry(const std::filesystem::path& mediumRoot, const JournalEntry& entry,
                        std::string* error = nullptr);

// The current time as journal entries hold it (UTC).
std::string JournalTimeNow();

// The text of a journal and the other way round; exposed for tests.
std::string FormatJournal(const Journal& journal);
Journal ParseJournal(std::string_view text);

}  // namespace zantor
