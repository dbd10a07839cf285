// A real FAT32 medium: a sparse image file formatted with mkfs.vfat and
// mounted with fusefat on an empty temporary folder, inside this process's
// own mount namespace (EnterPrivateMountNamespace), so that no other test
// sees it. Needs root, /dev/fuse, mkfs.vfat and fusefat; otherwise ok() is
// false and skipReason() says why:
//
//   FatMedium card(64ull << 20, 8);  // 64 MB, clusters of 8 sectors (4 KiB)
//   if (!card.ok()) GTEST_SKIP() << card.skipReason();
//
// The destructor unmounts it. Not copyable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace zantor::test {

class FatMedium {
 public:
  explicit FatMedium(uint64_t sizeBytes = 64ull << 20, unsigned sectorsPerCluster = 8);
  ~FatMedium();
  FatMedium(const FatMedium&) = delete;
  FatMedium& operator=(const FatMedium&) = delete;

  bool ok() const { return mounted_; }
  const std::string& skipReason() const { return reason_; }

  const std::filesystem::path& mountPoint() const { return mountPoint_; }
  std::string root() const { return mountPoint_.string() + "/"; }
  // The cluster size the image was formatted with.
  uint64_t clusterBytes() const { return 512ull * sectorsPerCluster_; }

  bool Unmount();

 private:
  bool Fail(std::string reason);

  TempDir dir_;
  std::filesystem::path image_;
  std::filesystem::path mountPoint_;
  unsigned sectorsPerCluster_ = 8;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace zantor::test
