// The DownLoad folder's files: what a package may be named, a partial file
// that can be continued, and what a complete package holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/task_queue.h"

namespace zantor::online_detail {

inline constexpr const char* kPartialSuffix = ".part";

// Why a package name cannot be a file in the DownLoad folder; empty when it can.
std::string FileNameProblem(const std::string& name);

// The size of a partial package that can be continued: a regular file that
// begins with the header magic. 0 when there is none.
uint64_t ResumableSize(const std::string& part);

// Control bytes shown as \xNN, and a long name cut, for a message.
std::string Printable(const std::string& name);

std::optional<uint64_t> FreeSpace(const std::string& folder);

// What the package holds instead of what its list record names, or nothing
// when it holds that (or cannot tell: a damaged archive is the installer's
// to report). A vehicle package must hold the record's vehicle folder with
// its version folder in it (any letter case); the device program's package
// may lack its folders, so only its header's language is compared.
std::optional<std::string> OtherPackage(const std::string& file, const TaskItem& item);

// Gives the complete partial file its final name, atomically. It is not
// flushed first: waiting for the disk would halve the download rate, and a
// package that a power cut damages is caught by the installer's checks, which
// then remove it so that the next run fetches it again.
bool CommitPartialFile(const std::string& part, const std::string& path);

}  // namespace zantor::online_detail
