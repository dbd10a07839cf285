// Small POSIX file helpers shared by the workers (not part of the interface).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/regular_file.h"

namespace zantor::online_detail {

// Create or truncate for reading and writing, private to the user whatever
// the umask or the mode an older file had; -1 for anything but a regular
// file (a FIFO in its place would block the writes).
inline int OpenForWrite(const std::string& path) {
  UniqueFd file = CreateRegularFile(path, 0600);
  if (file.valid()) ::fchmod(file.get(), 0600);
  return file.Release();
}

// Opens an existing regular file for appending, when it still holds exactly
// `size` bytes; -1 otherwise. Never blocks on a FIFO or a device.
inline int OpenForAppend(const std::string& path, uint64_t size) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size) {
    ::close(fd);
    return -1;
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

// Collects small pieces into large writes (the disk likes 64 KiB and more).
class BufferedWriter {
 public:
  static constexpr size_t kFlushSize = size_t{256} * 1024;
  explicit BufferedWriter(int fd) : fd_(fd) { buffer_.reserve(kFlushSize); }
  bool Write(const char* data, size_t size) {
    if (buffer_.empty() && size >= kFlushSize / 4) {
      if (!WriteAll(fd_, data, size)) return false;
      flushed_ += size;
      return true;
    }
    buffer_.insert(buffer_.end(), data, data + size);
    return buffer_.size() < kFlushSize || Flush();
  }
  bool Flush() {
    const bool ok = WriteAll(fd_, buffer_.data(), buffer_.size());
    if (ok) flushed_ += buffer_.size();
    buffer_.clear();
    return ok;
  }
  // The bytes that reached the file so far.
  uint64_t flushed() const { return flushed_; }

 private:
  int fd_;
  uint64_t flushed_ = 0;
  std::vector<char> buffer_;
};

}  // namespace zantor::online_detail
