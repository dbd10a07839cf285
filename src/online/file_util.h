// Small POSIX file helpers shared by the workers (not part of the interface).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/regular_file.h"

namespace zantor::online_detail {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  bool Close() {
    bool ok = true;
    if (fd_ >= 0) ok = ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }

 private:
  int fd_ = -1;
};

// Create or truncate for reading and writing; -1 for anything but a regular
// file (a FIFO in its place would block the writes).
inline int OpenForWrite(const std::string& path) { return CreateRegularFile(path).Release(); }

inline bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Collects small pieces into large writes (the disk likes 64 KiB and more).
class BufferedWriter {
 public:
  static constexpr size_t kFlushSize = 256 * 1024;
  explicit BufferedWriter(int fd) : fd_(fd) { buffer_.reserve(kFlushSize); }
  bool Write(const char* data, size_t size) {
    if (buffer_.empty() && size >= kFlushSize / 4) return WriteAll(fd_, data, size);
    buffer_.insert(buffer_.end(), data, data + size);
    return buffer_.size() < kFlushSize || Flush();
  }
  bool Flush() {
    const bool ok = WriteAll(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
  }

 private:
  int fd_;
  std::vector<char> buffer_;
};

}  // namespace zantor::online_detail
