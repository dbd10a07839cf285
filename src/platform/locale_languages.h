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

// "zh_CN.UTF-8" -> 2052, "en_GB" -> 2057, "de" -> 1031 (a bare language means
// its main country), "C"/"POSIX"/"" -> 1033; unknown -> 0. Codeset and
// modifier are ignored; "-" is accepted for "_".
uint16_t LanguageIdFromLocaleName(std::string_view name);

// The locale name of a language identifier ("zh_CN" for 2052), the first the
// table gives it; empty for one it does not know.
std::string LocaleNameOfLanguage(uint16_t languageId);

// A language counts as installed when the locale table knows it.
bool IsLanguageInstalled(uint16_t languageId);

// Reads LANGUAGE, LC_ALL, LC_MESSAGES and LANG through `getenv` (injectable).
//   userLanguage:     the first set of LC_ALL, LC_MESSAGES, LANG (the locale
//                     that decides message texts); unset -> 1033.
//   systemLanguage:   LANG; unset -> 1033.
//   systemUiLanguage: the first entry of the LANGUAGE list that maps to a
//                     language; none -> the user language.
// A name the table does not know as a whole maps to its language's main
// country ("de_LU" -> 1031), so a user still gets their language; only a
// language the table does not know at all falls back to 1033. Empty values
// count as unset.
using EnvLookup = std::function<const char*(const char*)>;
LocaleLanguages LanguagesFromEnvironment(const EnvLookup& getenv);
LocaleLanguages SystemLanguages();

}  // namespace zantor
