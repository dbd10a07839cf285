/*
 * Maps numeric language identifiers to short codes by scanning a fixed table, and to ANSI code
 * pages through the platform layer.
 */
#include "core/language_table.h"

#include "platform/codepage.h"

namespace zantor {

const std::array<LanguageEntry, 18> LanguageTable = {{
    {2052, "CN"},
    {1028, "TW"},
    {3076, "HK"},
    {1033, "EN"},
    {1041, "JP"},
    {1036, "FR"},
    {1049, "RU"},
    {1031, "DE"},
    {1029, "CZ"},
    {1030, "DA"},
    {1043, "NL"},
    {14337, "AE"},
    {1025, "SA"},
    {1065, "FA"},
    {1040, "IT"},
    {1034, "ES"},
    {1066, "VI"},
    {1045, "PL"},
}};

std::string LookupLanguageCode(uint32_t languageId) {
  for (const LanguageEntry& entry : LanguageTable) {
    if (entry.languageId == languageId) return entry.code;
  }
  // An identifier without a row, 0 included, looks the same to the caller as 1033.
  return "EN";
}

int GetAnsiCodePage(uint32_t languageId) {
  // A locale identifier carries the language in its low 16 bits.
  return AnsiCodePageOf(static_cast<uint16_t>(languageId & 0xFFFF));
}

}  // namespace zantor
