/*
 * Positioned reads that leave the descriptor's file offset alone, and a code page lookup cached
 * per process.
 */
#include "install/file_io.h"

#include <unistd.h>

#include <cerrno>

#include "platform/codepage.h"
#include "platform/locale_languages.h"

namespace zantor::install_detail {

bool PreadFull(int fd, void* buffer, size_t size, uint64_t offset) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file; `buffer` may already be partly filled.
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

int SystemAnsiCodePage() {
  // Initialised once, even when threads race here.
  static const int codePage = AnsiCodePageOf(SystemLanguages().systemLanguage);
  return codePage;
}

}  // namespace zantor::install_detail
