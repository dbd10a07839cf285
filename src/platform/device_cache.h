// Making a read-back reach the card. A file system the kernel serves itself
// reads a file from the device once the file's cached pages are dropped. A
// FUSE daemon that serves a block device (fuseblk: exfat-fuse, ntfs-3g) reads
// it through the block device's own page cache, which still holds what was
// just written: that cache must be dropped as well, or the check reads RAM.
#pragma once

#include <filesystem>
#include <string>

namespace zantor {

enum class DeviceCacheDrop {
  kNotNeeded,  // not served from a block device by a daemon: file pages are enough
  kDropped,    // the block device's cached pages were written out and dropped
  kImpossible,  // fuseblk, but its device could not be opened: a check reads the cache
};

struct DeviceCacheResult {
  DeviceCacheDrop outcome = DeviceCacheDrop::kNotNeeded;
  std::string device;  // the block device, for fuseblk
  std::string why;     // kImpossible: what failed ("/dev/sdb1: Permission denied")
};

// Looks up the file system holding `path` in `mountinfoPath` (by device
// number) and, for a fuseblk one, flushes and drops the cached pages of its
// block device: posix_fadvise(DONTNEED) on the device opened read-only, which
// the owner of the device node (or a member of its group) may do, and
// BLKFLSBUF besides when privileged. Call after the writes were flushed and
// before reading back.
DeviceCacheResult DropDeviceCache(const std::filesystem::path& path,
                                  const std::string& mountinfoPath = "/proc/self/mountinfo");

}  // namespace zantor
