// A medium that changes one byte of what is written to it, while every write
// succeeds (a worn card, or a counterfeit one): updatezantor-flipfs, a FUSE
// file system over a backing folder, mounted on an empty temporary folder.
// Needs /dev/fuse and the flipfs program; otherwise ok() is false:
//
//   FlipMedium card({.pattern = "*/big.bin"});
//   if (!card.ok()) GTEST_SKIP() << card.skipReason();
//
// The destructor unmounts it (the program ends with the mount).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zantor::test {

struct FlipOptions {
  // Files whose path below the mount point matches (fnmatch, "*" matches
  // "/" too) get the byte at `offset` flipped.
  std::string pattern;
  uint64_t offset = 0;
  // The byte written after this many bytes through the mount (once).
  std::optional<uint64_t> afterBytes;
  // Where the bytes are kept and where the medium appears (empty: folders
  // of a fresh temporary folder; a given mount point must exist).
  std::filesystem::path backing{};
  std::filesystem::path mountPoint{};
  // Writes pass at most this many bytes a second (a card's speed).
  std::optional<uint64_t> writeRate{};
};

class FlipMedium {
 public:
  explicit FlipMedium(const FlipOptions& options);
  ~FlipMedium();
  FlipMedium(const FlipMedium&) = delete;
  FlipMedium& operator=(const FlipMedium&) = delete;

  bool ok() const { return mounted_; }
  const std::string& skipReason() const { return reason_; }

  // The mount point, and the same as a string ending in "/".
  const std::filesystem::path& mountPoint() const { return mountPoint_; }
  std::string root() const { return mountPoint_.string() + "/"; }
  // Where the bytes really are (what the card kept).
  const std::filesystem::path& backing() const { return backing_; }

  // Paths below the mount point of the files that got a flipped byte, in order.
  std::vector<std::string> Flipped() const;

  bool Unmount();

 private:
  TempDir dir_;
  std::filesystem::path backing_;
  std::filesystem::path mountPoint_;
  std::filesystem::path log_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace zantor::test
