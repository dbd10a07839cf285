// Language identifiers with their two-letter codes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zantor {

struct LanguageEntry {
  uint32_t languageId;
  char code[4];
};

extern const std::array<LanguageEntry, 18> LanguageTable;

// Code of the first row whose identifier equals `languageId`, else "EN".
std::string LookupLanguageCode(uint32_t languageId);

// Default ANSI code page of the language (936 for 2052, 1252 for 1033, ...).
int GetAnsiCodePage(uint32_t languageId);

}  // namespace zantor
