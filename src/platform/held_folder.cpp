#include "platform/held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace zantor {

struct HeldFolder::Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() { ::close(fd); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

HeldFolder::HeldFolder(const std::filesystem::path& folder) {
  // O_PATH: no open request reaches the file system, which only has to
  // look the folder up; the descriptor still pins it.
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  auto held = std::make_shared<const Descriptor>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  held_ = std::move(held);
}

bool HeldFolder::IsAt(const std::filesystem::path& folder) const {
  if (!held_) return false;
  struct stat now {};
  if (::stat(folder.c_str(), &now) != 0 || !S_ISDIR(now.st_mode)) return false;
  if (now.st_dev != device_ || now.st_ino != inode_) return false;
  // Both may come from cached attributes; the volume's figures come from the
  // file system itself, which a medium whose daemon has gone no longer gives.
  struct statfs volume {};
  return ::fstatfs(held_->fd, &volume) == 0;
}

}  // namespace zantor
