#include "platform/device_cache.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/media_scan.h"

namespace zantor {

DeviceCacheResult DropDeviceCache(const std::filesystem::path& path,
                                  const std::string& mountinfoPath) {
  DeviceCacheResult result;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return result;
  const std::optional<MountSource> found = MountOfDevice(st.st_dev, mountinfoPath);
  if (!found || found->type != "fuseblk") return result;
  const MountSource& mount = *found;
  result.device = mount.source;
  const int fd = ::open(mount.source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat node {};
  if (fd < 0 || ::fstat(fd, &node) != 0 || !S_ISBLK(node.st_mode)) {
    const int error = fd < 0 ? errno : ENOTBLK;
    if (fd >= 0) ::close(fd);
    result.outcome = DeviceCacheDrop::kImpossible;
    result.why = mount.source + ": " + std::generic_category().message(error);
    return result;
  }
  // What the daemon wrote may still sit dirty in the device's cache.
  const bool flushed = ::fsync(fd) == 0;
  [[maybe_unused]] const bool privileged = ::ioctl(fd, BLKFLSBUF, 0) == 0;
  const bool dropped = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  if (!flushed || !dropped) {
    result.outcome = DeviceCacheDrop::kImpossible;
    result.why = mount.source + ": the cached pages could not be dropped";
    return result;
  }
  result.outcome = DeviceCacheDrop::kDropped;
  return result;
}

}  // namespace zantor
