// Reading and writing INI profile files with the semantics of the classic
// profile functions: sections and keys are found without regard to ASCII case,
// the first match wins, values are trimmed, lose one pair of matching quotes
// around them, and are cut at 1023 characters. Files that begin with a
// UTF-16LE byte-order mark are read (and written back) as UTF-16LE, and their
// names and values are UTF-8 here. Lines end in LF or CR LF; a line starting
// with ";" is a comment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zantor {

inline constexpr size_t kProfileValueMax = 1023;
// Configuration files are a few hundred bytes. Only this much of a file is
// read (a key behind it is not found), and a larger file is never written.
inline constexpr size_t kProfileFileMax = size_t{1024} * 1024;

// The value of `key` in `section` of the text, as stored: the file's own
// 8-bit bytes (UTF-8 for a UTF-16LE file), cut at 1023 bytes. Nothing when the
// section or key is absent. A UTF-8 or UTF-16LE byte-order mark is accepted.
// Never throws.
std::optional<std::string> FindProfileValue(std::string_view text, std::string_view section,
                                            std::string_view key);

// The value as UTF-8 text: an 8-bit file's bytes are decoded from `codePage`;
// a file with a UTF-16LE or UTF-8 byte-order mark is Unicode already and is
// not decoded again (its value is cut at 1023 UTF-16 units).
std::optional<std::string> FindProfileText(std::string_view text, std::string_view section,
                                           std::string_view key, int codePage);

// Reads the file (its first kProfileFileMax bytes); `def` when the file,
// section or key is missing. Anything but a regular file (a FIFO, a device)
// counts as missing and is never waited on.
std::string GetProfileString(const std::filesystem::path& file, std::string_view section,
                             std::string_view key, std::string_view def);
// The same as UTF-8 text (FindProfileText); `def` is UTF-8.
std::string GetProfileText(const std::filesystem::path& file, std::string_view section,
                           std::string_view key, std::string_view def, int codePage);

// Replaces the value in place, or adds the key (and section) at the end of
// its section (file). Every other byte and the file's line endings are kept
// (a new file gets CR LF). The file is replaced atomically (a new file beside
// it, renamed over it, with the old mode) where the folder allows, else
// rewritten in place. Fails, leaving the file untouched, when it cannot be
// written: read-only (owner write bit clear, even for root), larger than
// kProfileFileMax, missing folder, or a line break or NUL in any argument,
// "]" in the section or "=" in the key (they would break the file's structure).
bool WriteProfileString(const std::filesystem::path& file, std::string_view section,
                        std::string_view key, std::string_view value);

}  // namespace zantor
