#include "platform/volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/media_scan.h"
#include "platform/regular_file.h"

namespace zantor {

namespace {

uint32_t Little(std::string_view bytes, size_t at, size_t size) {
  uint32_t value = 0;
  for (size_t i = size; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The boot sector of the block device `source`, when it is one we may read.
std::optional<VolumeSpace> BootSectorOf(const std::string& source) {
  struct stat st {};
  if (source.empty() || source[0] != '/' || ::stat(source.c_str(), &st) != 0 ||
      !S_ISBLK(st.st_mode)) {
    return std::nullopt;
  }
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return std::nullopt;
  std::string sector(512, '\0');
  if (::pread(in.get(), sector.data(), sector.size(), 0) != static_cast<ssize_t>(sector.size())) {
    return std::nullopt;
  }
  return ParseBootSector(sector);
}

}  // namespace

std::optional<VolumeSpace> ParseBootSector(std::string_view sector) {
  if (sector.size() < 512 || Little(sector, 510, 2) != 0xAA55) return std::nullopt;
  VolumeSpace space;
  if (sector.substr(3, 8) == "EXFAT   ") {
    const uint32_t bytesShift = static_cast<unsigned char>(sector[108]);
    const uint32_t clusterShift = static_cast<unsigned char>(sector[109]);
    if (bytesShift < 9 || bytesShift > 12 || bytesShift + clusterShift > 25) return std::nullopt;
    space.clusterBytes = uint64_t{1} << (bytesShift + clusterShift);
    space.format = VolumeFormat::kExfat;
    return space;
  }
  const bool fat32 = sector.substr(82, 5) == "FAT32";
  const bool fat16 = sector.substr(54, 5) == "FAT12" || sector.substr(54, 5) == "FAT16";
  if (!fat32 && !fat16) return std::nullopt;
  const uint32_t bytesPerSector = Little(sector, 11, 2);
  const uint32_t sectorsPerCluster = static_cast<unsigned char>(sector[13]);
  const auto powerOfTwo = [](uint32_t n) { return n != 0 && (n & (n - 1)) == 0; };
  if (bytesPerSector < 512 || bytesPerSector > 4096 || !powerOfTwo(bytesPerSector) ||
      !powerOfTwo(sectorsPerCluster)) {
    return std::nullopt;
  }
  space.clusterBytes = uint64_t{bytesPerSector} * sectorsPerCluster;
  space.format = VolumeFormat::kFat;
  return space;
}

std::optional<VolumeSpace> SpaceOfVolume(const std::filesystem::path& path) {
  struct statvfs vfs {};
  struct stat st {};
  if (::statvfs(path.c_str(), &vfs) != 0 || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  VolumeSpace space;
  space.freeBytes = static_cast<uint64_t>(vfs.f_bfree) * unit;
  space.clusterBytes = unit != 0 ? unit : 1;
  const std::optional<MountSource> mount = MountOfDevice(st.st_dev);
  if (!mount) return space;
  const std::string& type = mount->type;
  if (type == "vfat" || type == "msdos") {
    space.format = VolumeFormat::kFat;
  } else if (type == "exfat") {
    space.format = VolumeFormat::kExfat;
  } else if (type == "fuse.fusefat") {
    // fusefat counts its files and free files in clusters, and gives each
    // file the cluster as the size to write in.
    space.format = VolumeFormat::kFat;
    if (st.st_blksize > 0) {
      space.clusterBytes = static_cast<uint64_t>(st.st_blksize);
      space.freeBytes = static_cast<uint64_t>(vfs.f_ffree) * space.clusterBytes;
    }
  } else if (type == "fuseblk" || type.starts_with("fuse.")) {
    // exfat-fuse and its like: what the device's boot sector says.
    if (std::optional<VolumeSpace> boot = BootSectorOf(mount->source)) {
      space.format = boot->format;
      if (boot->clusterBytes != space.clusterBytes) {
        space.clusterBytes = boot->clusterBytes;
        space.freeBytes -= space.freeBytes % space.clusterBytes;
      }
    }
  }
  return space;
}

std::optional<uint64_t> FreeBytes(const std::filesystem::path& path) {
  const std::optional<VolumeSpace> space = SpaceOfVolume(path);
  if (!space) return std::nullopt;
  return space->freeBytes;
}

uint64_t AllocationUnit(const std::filesystem::path& path) {
  const std::optional<VolumeSpace> space = SpaceOfVolume(path);
  return space ? space->clusterBytes : 1;
}

bool IsReadOnlyVolume(const std::filesystem::path& path) {
  struct statvfs st {};
  return ::statvfs(path.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY) != 0;
}

bool SyncFileSystem(const std::filesystem::path& path) {
  // A read-only descriptor is enough for syncfs, and O_NONBLOCK keeps a FIFO from stalling the
  // open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const bool ok = ::syncfs(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace zantor
