// Small POSIX file helpers shared by the install layer.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/regular_file.h"

namespace zantor::install_detail {

// Outside files are opened through the platform's checked open.
using zantor::OpenRegularFile;
using zantor::UniqueFd;
using zantor::WriteAll;

// Little-endian fields of the package header and the zip records.
inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t Le64(const uint8_t* p) {
  return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}

// A write refused for want of room (or of quota).
inline bool IsNoSpace(int error) { return error == ENOSPC || error == EDQUOT; }

// Reads exactly `size` bytes at `offset`; false on error or end of file.
bool PreadFull(int fd, void* buffer, size_t size, uint64_t offset);

// The ANSI code page of the computer's default language (names in archives
// and language codes in headers are stored in it).
int SystemAnsiCodePage();

}  // namespace zantor::install_detail
