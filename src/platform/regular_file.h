// Opening files that come from outside the program (a medium, the working
// folder, a folder of packages) where a plain file is expected. A FIFO or a
// device in such a place would block the open or feed a read that never ends,
// so every such file is opened without blocking and refused unless it is a
// regular file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zantor {

// Owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held and takes `fd`.
  void Reset(int fd = -1) {
    Close();
    fd_ = fd;
  }
  // False when close(2) reports an error (for a written file: data may be lost).
  bool Close();

 private:
  int fd_ = -1;
};

// read(2) that retries when a signal interrupts it.
ssize_t ReadSome(int fd, void* buffer, size_t size);

// Writes all of `bytes`, again after short writes and signals; false on error.
bool WriteAll(int fd, std::string_view bytes);
inline bool WriteAll(int fd, const void* data, size_t size) {
  return WriteAll(fd, std::string_view(static_cast<const char*>(data), size));
}

// Opens `path` (symbolic links followed) read-only. Invalid when it cannot be
// opened or is not a regular file; never blocks on a FIFO or a device. The
// descriptor returned does blocking reads.
UniqueFd OpenRegularFile(const std::filesystem::path& path);

// Creates or truncates `path` for reading and writing (new files get `mode`
// less the umask). Invalid when it cannot be opened or is not a regular file;
// never blocks on a FIFO or a device.
UniqueFd CreateRegularFile(const std::filesystem::path& path, unsigned mode = 0644);

// Reads the file whole, or its first `maxBytes`, into `out`. False when
// OpenRegularFile refuses it or a read fails.
bool ReadRegularFile(const std::filesystem::path& path, std::string& out,
                     size_t maxBytes = SIZE_MAX);

}  // namespace zantor
