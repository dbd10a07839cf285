// Volume queries and flushing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zantor {

// All free bytes of the volume holding `path` (statvfs f_bfree * f_frsize).
std::optional<uint64_t> FreeBytes(const std::filesystem::path& path);

// The file system's allocation unit in bytes (statvfs f_frsize; 1 when unknown).
uint64_t AllocationUnit(const std::filesystem::path& path);

// True when the file system holding `path` is mounted read-only.
bool IsReadOnlyVolume(const std::filesystem::path& path);

// Flushes every write of the file system holding `path` (syncfs).
bool SyncFileSystem(const std::filesystem::path& path);

}  // namespace zantor
