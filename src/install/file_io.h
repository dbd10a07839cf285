// Small POSIX file helpers shared by the install layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace zantor::install_detail {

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
  void Reset();

 private:
  int fd_ = -1;
};

// Opens a regular file read-only. Never blocks on a FIFO; anything that is
// not a regular file fails.
UniqueFd OpenRegularFile(const std::filesystem::path& path);

// Reads exactly `size` bytes at `offset`; false on error or end of file.
bool PreadFull(int fd, void* buffer, size_t size, uint64_t offset);
// Writes all of `size` bytes; false on error.
bool WriteFull(int fd, const void* buffer, size_t size);

// The ANSI code page of the computer's default language (names in archives
// and language codes in headers are stored in it).
int SystemAnsiCodePage();

}  // namespace zantor::install_detail
