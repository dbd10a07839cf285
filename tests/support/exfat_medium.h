// A real exFAT medium: a sparse image file formatted with mkfs.exfat, attached
// to a loop device and mounted with exfat-fuse on an empty temporary folder.
// Needs root, /dev/loop-control and /dev/fuse; otherwise ok() is false and
// skipReason() says why, so a test can do
//
//   ExfatMedium card;
//   if (!card.ok()) GTEST_SKIP() << card.skipReason();
//
// The destructor unmounts (umount, then fusermount -u) and detaches the loop
// device. Not copyable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zantor::test {

class ExfatMedium {
 public:
  explicit ExfatMedium(uint64_t sizeBytes = 64ull << 20, std::string label = "ZANTOR");
  ~ExfatMedium();
  ExfatMedium(const ExfatMedium&) = delete;
  ExfatMedium& operator=(const ExfatMedium&) = delete;

  bool ok() const { return mounted_; }
  std::string skipReason() const { return reason_; }

  // The mount point, and the same as a string ending in "/".
  const std::filesystem::path& mountPoint() const { return mountPoint_; }
  std::string root() const { return mountPoint_.string() + "/"; }
  const std::string& loopDevice() const { return loopDevice_; }

  // Unmounts and detaches now; true when the mount is gone.
  bool Unmount();

 private:
  bool Fail(std::string reason);

  TempDir dir_;
  std::filesystem::path image_;
  std::filesystem::path mountPoint_;
  std::string loopDevice_;
  bool mounted_ = false;
  std::string reason_;
};

// Runs `argv` (no shell) and waits; the exit status, or -1 when it could not
// run. Standard output goes to `out` when given; standard error is dropped.
int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr);

}  // namespace zantor::test
