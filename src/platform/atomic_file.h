// Replacing a small file so that a reader finds either the old or the new
// bytes, never a mixture: write a temporary file beside it, flush it, rename
// it over the file, flush the folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zantor {

struct AtomicReplaceOptions {
  // The temporary file, in the same folder as the file replaced (empty:
  // "<name>.new"). It is opened without following a link and without
  // blocking, and must be a regular file, so a FIFO or a link put there can
  // neither stall nor redirect the write.
  std::filesystem::path temporary{};
  unsigned mode = 0644;  // of a new file, less the umask
  // The file and its folder are flushed to disk. Without, the replacement is
  // still atomic, but a power cut may leave the old bytes; worth it where
  // flushing the folder would also wait for large writes beside the file.
  bool durable = true;
};

// Writes `bytes` to `path` atomically and durably. False with `error` (the
// file and the reason) when any step failed; the temporary file is then
// removed and `path` is left as it was (unless the folder flush failed after
// the rename). `errorNumber` (optional) gets the errno of the failed step.
bool ReplaceFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                           const AtomicReplaceOptions& options = {}, std::string* error = nullptr,
                           int* errorNumber = nullptr);

// fsync of a folder; file systems that cannot flush a folder count as done
// (their renames are as durable as they get without it).
bool SyncFolder(int folderFd);

}  // namespace zantor
