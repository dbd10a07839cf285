// Code-page conversion (iconv) between the 8-bit texts of media, account file
// and request bodies and the program's UTF-8 strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/secure_string.h"

namespace zantor {

// Default ANSI code page of a language identifier (2052 -> 936, 1033 -> 1252, ...).
int AnsiCodePageOf(uint16_t languageId);

// Bytes in `codePage` to UTF-8; bytes that do not convert become U+FFFD.
std::string ToUtf8(std::string_view bytes, int codePage);
// UTF-8 to `codePage`; characters the code page lacks become "?".
std::string FromUtf8(std::string_view utf8, int codePage);
// The same for a password: every buffer that held it is wiped.
SecureString SecretToUtf8(std::string_view bytes, int codePage);
SecureString SecretFromUtf8(std::string_view utf8, int codePage);

// UTF-8 <-> UTF-16 (invalid UTF-8 becomes U+FFFD).
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// ASCII-only case mapping, as names on a FAT medium compare.
std::string AsciiUpper(std::string_view text);
std::string AsciiLower(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace zantor
