/*
 * Mounts a size-limited tmpfs inside a TempDir; mounted_ records success, so the destructor and
 * the remount act only on a real mount.
 */
#include "support/tmpfs_mount.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zantor::test {

TmpfsMount::TmpfsMount(uint64_t sizeBytes) : mountPoint_(dir_.path() / "mnt") {
  if (::geteuid() != 0) {
    reason_ = "needs root to mount a tmpfs";
    return;
  }
  std::error_code ec;
  std::filesystem::create_directory(mountPoint_, ec);
  options_ = "size=" + std::to_string(sizeBytes) + ",mode=0755";
  if (ec || ::mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, options_.c_str()) != 0) {
    reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH works even while files are still open. This body runs before dir_ is destroyed, so
  // the mount is gone from the folder before that is removed.
  if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
}

bool TmpfsMount::RemountReadOnly() {
  return mounted_ && ::mount("tmpfs", mountPoint_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY,
                             options_.c_str()) == 0;
}

}  // namespace zantor::test
