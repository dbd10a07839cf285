// A small tmpfs mounted on a fresh temporary folder: a medium that fills up
// at a known size, or that can be made read-only. Needs root; otherwise ok()
// is false and skipReason() says why:
//
//   TmpfsMount card(1 << 20);
//   if (!card.ok()) GTEST_SKIP() << card.skipReason();
//
// The destructor unmounts it. Not copyable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace zantor::test {

class TmpfsMount {
 public:
  explicit TmpfsMount(uint64_t sizeBytes);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& skipReason() const { return reason_; }

  // The mount point, and the same as a string ending in "/".
  const std::filesystem::path& path() const { return mountPoint_; }
  std::string root() const { return mountPoint_.string() + "/"; }

  // Remounts it read-only (what is on it stays); false on failure.
  bool RemountReadOnly();

 private:
  TempDir dir_;
  std::filesystem::path mountPoint_;
  std::string options_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace zantor::test
