// Reading installed files back from the medium, to catch a card that stores
// something other than what it was given (worn, or counterfeit and wrapping
// around past its real size).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "install/installer.h"

namespace zantor::install_detail {

// A file on the medium and what it must read back as. No crc: what it should
// hold is not known (its source could not be read), so it counts as bad.
struct ExpectedFile {
  std::filesystem::path path;
  uint64_t size = 0;
  std::optional<uint32_t> crc;
  // When set, `path` lies below it and is opened from it one folder at a
  // time, never through a symbolic link (the Velmora folder of the medium).
  std::filesystem::path root{};
};

// Size and CRC-32 of the whole file at `path`; nothing when it cannot be read.
std::optional<ExpectedFile> ChecksumFile(const std::filesystem::path& path);

struct ReadBackResult {
  std::optional<size_t> firstBad;  // index into the list
  bool cancelled = false;
};

// Drops each file's cached pages (the writes must have been flushed), reads
// it from the device and compares size and CRC-32. Stops at the first file
// that differs or cannot be read and names it (the lowest index among the
// bad ones); `cancelled` (may be empty) is polled between reads. Large lists
// are read by two threads; `onBytes` (may be empty) gets the size of each
// piece read, from either of them, possibly at once.
ReadBackResult ReadBack(const std::vector<ExpectedFile>& files,
                        const std::function<bool()>& cancelled = {},
                        const std::function<void(uint64_t)>& onBytes = {});

// The files of one install as CopyTree writes them: what each must read back
// as. A file from the archive must match its entry; one the installer may
// have adapted (`adapted`), or that the archive does not list, must match its
// staging copy, read when it is written (staging is gone later). Each staged
// file is checked against the file its own name leads to on the medium, so
// two names that the medium folds into one are both checked and one fails.
class WrittenFiles {
 public:
  WrittenFiles(std::filesystem::path staging, const std::vector<ArchiveFile>& archive);

  // Call from CopyOptions::onFileWritten.
  void Add(const std::filesystem::path& source, const std::filesystem::path& written, bool adapted);
  const std::vector<ExpectedFile>& files() const { return files_; }

 private:
  std::filesystem::path staging_;
  std::unordered_map<std::string, const ArchiveFile*> archive_;
  std::unordered_map<std::string, size_t> indexOf_;
  std::vector<ExpectedFile> files_;
};

}  // namespace zantor::install_detail
