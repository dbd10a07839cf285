// The journal as a file on the medium: its lock, reading it as the card
// keeps it, replacing it durably, and the temporary files of a rewrite.
// Shared by the journal and the leftover sweep only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/medium_journal.h"
#include "platform/regular_file.h"

namespace zantor::journal_detail {

std::string Describe(const std::string& what, int error);
void SetError(std::string* out, std::string text);

// Who wrote a temporary file "UpdateZantor.journal.<pid>-<start>.new" (or
// the older "UpdateZantor.journal.<pid>.new", which has no start time).
struct TemporaryOwner {
  pid_t pid = 0;
  std::optional<uint64_t> start;
};
std::optional<TemporaryOwner> JournalTemporaryOwner(std::string_view name);

// This process's temporary file below `root`.
std::filesystem::path OwnTemporary(const std::filesystem::path& root);

// Holds an exclusive flock on the medium's root folder: every writer of the
// journal reads, changes and replaces it under this lock. Another process
// holding it is waited for, but never for ever.
class RootLock {
 public:
  RootLock(const std::filesystem::path& root, const JournalWriteOptions& options);
  int fd() const { return fd_.get(); }
  const std::string& error() const { return error_; }
  bool held() const { return fd_.valid() && error_.empty(); }

 private:
  UniqueFd fd_;
  std::string error_;
};

// The bytes of a journal file (the journal or a temporary one) as the card
// keeps them, never blocking on a FIFO or following a link. Nothing, with
// `why`, when it is absent (`why` empty) or cannot be read.
std::optional<std::string> ReadJournalBytes(const std::filesystem::path& path, std::string& why);

// ReadJournalBytes and ParseJournal; an error names the file.
Journal ReadJournalFile(const std::filesystem::path& path);

// Removes the temporary files of writers that have ended (`report` may be
// null).
void RemoveDeadTemporaries(const std::filesystem::path& root, MediumLeftovers* report);

// Replaces the journal of `root` by `journal` (or removes it when it holds
// nothing), durably, and reads it back. Called under the RootLock whose
// folder is `rootFd`.
bool WriteJournal(const std::filesystem::path& root, int rootFd, const Journal& journal,
                  bool mayRewriteInPlace, std::string* error);

}  // namespace zantor::journal_detail
