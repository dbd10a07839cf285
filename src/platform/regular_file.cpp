/*
 * Opens, reads and writes files by descriptor, refusing whatever is not a regular file. Both open
 * functions go through one checked path, and the descriptor is held by an owner object from the
 * moment it is opened. Calls interrupted by a signal are repeated, except close.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zantor {
namespace {

// Opens without blocking, keeps only a regular file, and makes its reads and
// writes blocking again.
UniqueFd OpenChecked(const std::filesystem::path& path, int flags, mode_t mode) {
  int raw;
  do {
    // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer before its type could
    // be checked.
    raw = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (!fd.valid()) return {};
  struct stat st {};
  // The check is made on the open descriptor rather than the path, so it describes the very file
  // that will be used.
  if (::fstat(fd.get(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return {};
  }
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status >= 0) ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

}  // namespace

bool UniqueFd::Close() {
  bool ok = true;
  if (fd_ >= 0) ok = ::close(fd_) == 0;
  // Forgotten even when close fails, so the number, which may soon belong to another file, is not
  // closed twice.
  fd_ = -1;
  return ok;
}

ssize_t ReadSome(int fd, void* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may take only part of the bytes; the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

UniqueFd OpenRegularFile(const std::filesystem::path& path) {
  return OpenChecked(path, O_RDONLY, 0);
}

UniqueFd CreateRegularFile(const std::filesystem::path& path, unsigned mode) {
  return OpenChecked(path, O_RDWR | O_CREAT | O_TRUNC, static_cast<mode_t>(mode));
}

// A file longer than maxBytes is cut there and still counts as success. A failed open leaves `out`
// untouched, while a failed read leaves the bytes gathered so far.
bool ReadRegularFile(const std::filesystem::path& path, std::string& out, size_t maxBytes) {
  UniqueFd fd = OpenRegularFile(path);
  if (!fd.valid()) return false;
  out.clear();
  char buffer[65536];
  while (out.size() < maxBytes) {
    const size_t want = std::min(sizeof buffer, maxBytes - out.size());
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace zantor
