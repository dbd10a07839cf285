// Reading and writing INI profile files with the semantics of the classic
// profile functions: sections and keys are found without regard to ASCII case,
// the first match wins, values are trimmed and cut at 1023 bytes. Text is kept
// as the file's own 8-bit bytes; callers convert code pages.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zantor {

inline constexpr size_t kProfileValueMax = 1023;

// The value of `key` in `section` of the text, or nothing when the section or
// key is absent. A UTF-8 or UTF-16LE byte-order mark is accepted. Never throws.
std::optional<std::string> FindProfileValue(std::string_view text, std::string_view section,
                                            std::string_view key);

// Reads the file; `def` when the file, section or key is missing.
std::string GetProfileString(const std::filesystem::path& file, std::string_view section,
                             std::string_view key, std::string_view def);

// Replaces the value in place, or adds the key (and section) at the end of
// its section (file). Every other byte and the file's line endings are kept.
// Fails when the file cannot be written (for example when it is read-only).
bool WriteProfileString(const std::filesystem::path& file, std::string_view section,
                        std::string_view key, std::string_view value);

}  // namespace zantor
