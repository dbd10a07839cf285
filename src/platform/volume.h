// Volume queries and flushing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zantor {

// How a file system lays out folders, which decides how much room their
// entries take.
enum class VolumeFormat {
  kOther,
  kFat,    // FAT12/16/32: 32-byte entries, long names in pieces of 13 characters
  kExfat,  // exFAT: entry sets of 32-byte entries, names in pieces of 15 characters
};

struct VolumeSpace {
  uint64_t freeBytes = 0;
  uint64_t clusterBytes = 1;  // the allocation unit: every file takes whole ones
  VolumeFormat format = VolumeFormat::kOther;
};

// Free space, allocation unit and layout of the volume holding `path`, as the
// file system itself counts them. statvfs is taken as it stands where it is
// right; where a FAT or exFAT driver reports other units than it allocates
// in (fusefat gives 1 KiB blocks whatever its clusters are, and no free
// blocks at all for clusters of 512 bytes), the cluster comes from the
// volume's boot sector when the device can be read, or from the size the
// driver gives its files to write in, and the free space from its free
// cluster count. Nothing when the volume cannot be asked.
std::optional<VolumeSpace> SpaceOfVolume(const std::filesystem::path& path);

// The volume's free bytes (SpaceOfVolume's).
std::optional<uint64_t> FreeBytes(const std::filesystem::path& path);

// The file system's allocation unit in bytes (1 when unknown).
uint64_t AllocationUnit(const std::filesystem::path& path);

// The cluster size and layout a FAT or exFAT boot sector (its first 512
// bytes) describes; nothing for any other sector. Exposed for tests.
std::optional<VolumeSpace> ParseBootSector(std::string_view sector);

// True when the file system holding `path` is mounted read-only.
bool IsReadOnlyVolume(const std::filesystem::path& path);

// Flushes every write of the file system holding `path` (syncfs).
bool SyncFileSystem(const std::filesystem::path& path);

}  // namespace zantor
