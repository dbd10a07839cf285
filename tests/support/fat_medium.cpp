#include "support/fat_medium.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/exfat_medium.h"
#include "support/mount.h"

namespace zantor::test {

FatMedium::FatMedium(uint64_t sizeBytes, unsigned sectorsPerCluster)
    : sectorsPerCluster_(sectorsPerCluster) {
  if (geteuid() != 0) {
    Fail("needs root to mount");
    return;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    Fail("no usable /dev/fuse");
    return;
  }
  std::string why;
  if (!EnterPrivateMountNamespace(&why)) {
    Fail("no mount namespace of its own: " + why);
    return;
  }
  image_ = dir_.path() / "card.img";
  mountPoint_ = dir_.path() / "mnt";
  std::error_code ec;
  std::filesystem::create_directory(mountPoint_, ec);
  if (ec) {
    Fail("cannot create the mount point");
    return;
  }
  {
    int fd = open(image_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(sizeBytes)) != 0) {
      if (fd >= 0) close(fd);
      Fail("cannot create the image file");
      return;
    }
    close(fd);
  }
  if (RunProgram({"mkfs.vfat", "-F", "32", "-s", std::to_string(sectorsPerCluster), "-n", "ZANTOR",
                  image_.string()}) != 0) {
    Fail("mkfs.vfat failed (scripts/bootstrap installs dosfstools)");
    return;
  }
  if (RunProgram({"fusefat", "-o", "rw+", image_.string(), mountPoint_.string()}) != 0 ||
      !IsMountPoint(mountPoint_)) {
    Fail("fusefat failed (scripts/bootstrap installs it)");
    return;
  }
  mounted_ = true;
}

bool FatMedium::Unmount() {
  if (!mounted_) return true;
  // Only this medium's writes: a global sync would wait on every other
  // FUSE medium of the machine, stopped ones too.
  const int fd = open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    syncfs(fd);
    close(fd);
  }
  for (int attempt = 0; attempt < 10 && mounted_; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
    RunProgram({"fusermount", "-u", mountPoint_.string()});
    if (IsMountPoint(mountPoint_)) RunProgram({"umount", mountPoint_.string()});
    mounted_ = IsMountPoint(mountPoint_);
  }
  if (mounted_) {
    RunProgram({"umount", "-l", mountPoint_.string()});
    mounted_ = IsMountPoint(mountPoint_);
  }
  return !mounted_;
}

bool FatMedium::Fail(std::string reason) {
  reason_ = std::move(reason);
  mounted_ = false;
  return false;
}

FatMedium::~FatMedium() { Unmount(); }

}  // namespace zantor::test
