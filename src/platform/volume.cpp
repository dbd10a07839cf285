/*
 * Thin wrappers over statvfs and syncfs that report a failed call through their return value
 * instead of throwing.
 */
#include "platform/volume.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zantor {

std::optional<uint64_t> FreeBytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // Widened before multiplying: 2,000,000 blocks of 4096 bytes make 8,192,000,000, more than 32
  // bits hold.
  return static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_frsize);
}

uint64_t AllocationUnit(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0 || st.f_frsize == 0) return 1;
  return static_cast<uint64_t>(st.f_frsize);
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
