// Small POSIX file helpers shared by the install layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/regular_file.h"

namespace zantor::install_detail {

// Outside files are opened through the platform's checked open.
using zantor::OpenRegularFile;
using zantor::UniqueFd;
using zantor::WriteAll;

// Reads exactly `size` bytes at `offset`; false on error or end of file.
bool PreadFull(int fd, void* buffer, size_t size, uint64_t offset);

// The ANSI code page of the computer's default language (names in archives
// and language codes in headers are stored in it).
int SystemAnsiCodePage();

}  // namespace zantor::install_detail
