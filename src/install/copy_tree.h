// Copying a tree of files over the medium's folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zantor {

// The name a file is written under before it replaces its target:
// ".uzcopy-<pid>-<start>-<n>.tmp", the process with its start time, so that a
// later run tells a leftover from the file of a running copy even when the
// pid has been reused. `attempt` tells the names of one process apart.
std::string CopyTemporaryName(int attempt);

struct CopyOptions {
  // Gets each copied file's size (may be empty).
  std::function<void(int64_t)> onFileCopied;
  // Gets the size of each piece of a file as it is written (may be empty).
  std::function<void(uint64_t)> onBytes;
  // Which files to copy, by name (empty: all). Folders are always made.
  std::function<bool(std::string_view fileName)> include;
  // Polled before each file and while one is written (may be empty); true
  // stops the walk, and the file being written is removed.
  std::function<bool()> cancelled;
  // Called after each file that reached the destination, with its source and
  // the path it was written to (the destination's spelling of every name).
  std::function<void(const std::filesystem::path& source, const std::filesystem::path& written)>
      onFileWritten;
  // Levels of folders below `dest` the copy may make or enter; deeper ones
  // fail (the medium's walks stop at kMaxWalkDepth below its root).
  int maxDepth = 63;
};

struct CopyStats {
  uint64_t failed = 0;      // files and folders that could not be written
  bool outOfSpace = false;  // one of them failed because the medium is full
  bool cancelled = false;
  // The first folder of the medium it would not go into: a link, not a
  // folder, or nested too deep. Named with its path.
  std::string refused;
};

// Copies the tree `source` over the folder `dest`, which must exist (it is the
// medium's; folders below it are created as needed). Names are matched
// to existing entries of `dest` without regard to case. A replaced file keeps
// its former permissions (read-only included); a new file gets its source's.
// One failed file does not stop the walk; the result is false when any file
// or folder failed or the walk was cancelled.
bool CopyTree(const std::filesystem::path& source, const std::filesystem::path& dest,
              const CopyOptions& options, CopyStats* stats = nullptr);
bool CopyTree(const std::filesystem::path& source, const std::filesystem::path& dest,
              const std::function<void(int64_t)>& onFileCopied);

// Copies files one at a time over the folder `dest` while nothing of them
// may show yet: each is written under a name of our own (CopyTemporaryName)
// in its folder, and only Commit puts them all under their own names. Discard
// removes what was written, and the folders it made, leaving `dest` as it
// was. Names and folders are matched and refused as CopyTree does; `include`
// and onFileWritten of the options are not used.
class StreamCopy {
 public:
  StreamCopy(const std::filesystem::path& dest, const CopyOptions& options);
  ~StreamCopy();
  StreamCopy(const StreamCopy&) = delete;
  StreamCopy& operator=(const StreamCopy&) = delete;

  // Writes `source` as `relative` ("/" separators) below dest. False when it
  // failed or the copy was cancelled (see stats()); the copy goes on after a
  // failed file, as CopyTree does.
  bool Put(const std::filesystem::path& source, const std::string& relative);
  // Renames every written file over its name, in the order written; calls
  // `done` with each one's source and the path it now has. False when any
  // rename failed (the rest are still tried).
  bool Commit(const std::function<void(const std::filesystem::path& source,
                                       const std::filesystem::path& written)>& done);
  // Removes every file not committed and the folders made for them; true
  // when all of it is gone.
  bool Discard();
  const CopyStats& stats() const { return stats_; }

 private:
  struct Impl;
  CopyStats stats_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zantor
