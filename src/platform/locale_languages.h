// Language identifiers of the computer, taken from the POSIX locale.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zantor {

// The three configured languages that module selection tries, in its order.
struct LocaleLanguages {
  uint16_t systemUiLanguage = 1033;
  uint16_t userLanguage = 1033;
  uint16_t systemLanguage = 1033;
};

// "zh_CN.UTF-8" -> 2052, "en_GB" -> 2057, "C"/"POSIX"/"" -> 1033; unknown -> 0.
uint16_t LanguageIdFromLocaleName(std::string_view name);

// A language counts as installed when the locale table knows it.
bool IsLanguageInstalled(uint16_t languageId);

// Reads LANGUAGE, LC_ALL, LC_MESSAGES and LANG through `getenv` (injectable).
using EnvLookup = std::function<const char*(const char*)>;
LocaleLanguages LanguagesFromEnvironment(const EnvLookup& getenv);
LocaleLanguages SystemLanguages();

}  // namespace zantor
