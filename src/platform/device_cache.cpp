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

#include "platform/media_scan.h"

namespace zantor {

namespace {

struct MountSource {
  std::string type;
  std::string source;
};

// The file system type and source of the mount whose device is `dev`.
bool FindMount(const std::string& mountinfoPath, dev_t dev, MountSource& out) {
  std::ifstream in(mountinfoPath);
  const std::string wanted = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device;
    if (!(fields >> id >> parent >> device) || device != wanted) continue;
    // Optional fields end at " - "; the type and the source follow.
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type, source;
    if (!(rest >> type >> source)) continue;
    out.type = type;
    out.source = UnescapeMountField(source);
    return true;
  }
  return false;
}

}  // namespace

DeviceCacheResult DropDeviceCache(const std::filesystem::path& path,
                                  const std::string& mountinfoPath) {
  DeviceCacheResult result;
  struct stat st {};
  MountSource mount;
  if (::stat(path.c_str(), &st) != 0 || !FindMount(mountinfoPath, st.st_dev, mount) ||
      mount.type != "fuseblk") {
    return result;
  }
  result.device = mount.source;
  const int fd = ::open(mount.source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat node {};
  if (fd < 0 || ::fstat(fd, &node) != 0 || !S_ISBLK(node.st_mode)) {
    const int error = fd < 0 ? errno : ENOTBLK;
    if (fd >= 0) ::close(fd);
    result.outcome = DeviceCacheDrop::kImpossible;
    result.why = mount.source + ": " + std::strerror(error);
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
