#include "platform/locale_languages.h"

#include <stdlib.h>

#include <array>

#include "platform/codepage.h"

namespace zantor {
namespace {

// The name must be spelled as SplitLocale's parts are joined, with "_" between them, because
// Lookup compares whole strings.
struct LocaleRow {
  std::string_view name;  // language_COUNTRY, or a bare language for its main country
  uint16_t languageId;
};

// The first row of each language is its main country, used for a bare language.
constexpr std::array kLocaleTable = {
    LocaleRow{"zh_CN", 2052},  LocaleRow{"zh_TW", 1028},  LocaleRow{"zh_HK", 3076},
    LocaleRow{"zh_SG", 4100},  LocaleRow{"zh_MO", 5124},  LocaleRow{"en_US", 1033},
    LocaleRow{"en_GB", 2057},  LocaleRow{"en_AU", 3081},  LocaleRow{"en_CA", 4105},
    LocaleRow{"en_NZ", 5129},  LocaleRow{"en_IE", 6153},  LocaleRow{"en_ZA", 7177},
    LocaleRow{"en_IN", 16393}, LocaleRow{"de_DE", 1031},  LocaleRow{"de_CH", 2055},
    LocaleRow{"de_AT", 3079},  LocaleRow{"fr_FR", 1036},  LocaleRow{"fr_BE", 2060},
    LocaleRow{"fr_CA", 3084},  LocaleRow{"fr_CH", 4108},  LocaleRow{"ja_JP", 1041},
    LocaleRow{"ko_KR", 1042},  LocaleRow{"ru_RU", 1049},  LocaleRow{"cs_CZ", 1029},
    LocaleRow{"da_DK", 1030},  LocaleRow{"nl_NL", 1043},  LocaleRow{"nl_BE", 2067},
    LocaleRow{"ar_SA", 1025},  LocaleRow{"ar_AE", 14337}, LocaleRow{"ar_EG", 3073},
    LocaleRow{"fa_IR", 1065},  LocaleRow{"it_IT", 1040},  LocaleRow{"it_CH", 2064},
    LocaleRow{"es_ES", 1034},  LocaleRow{"es_MX", 2058},  LocaleRow{"vi_VN", 1066},
    LocaleRow{"pl_PL", 1045},  LocaleRow{"pt_BR", 1046},  LocaleRow{"pt_PT", 2070},
    LocaleRow{"tr_TR", 1055},  LocaleRow{"el_GR", 1032},  LocaleRow{"hu_HU", 1038},
    LocaleRow{"sv_SE", 1053},  LocaleRow{"fi_FI", 1035},  LocaleRow{"nb_NO", 1044},
    LocaleRow{"uk_UA", 1058},  LocaleRow{"th_TH", 1054},  LocaleRow{"he_IL", 1037},
    LocaleRow{"ro_RO", 1048},  LocaleRow{"sk_SK", 1051},  LocaleRow{"id_ID", 1057},
};

// Splits "ll_CC.codeset@modifier" (or "ll-CC") into language and country.
std::pair<std::string, std::string> SplitLocale(std::string_view name) {
  // Without "." or "@" the search gives npos and substr keeps the whole name. "de_AT.UTF-8@euro"
  // becomes "de_AT" and then the pair "de", "AT".
  name = name.substr(0, name.find_first_of(".@"));
  const size_t sep = name.find_first_of("_-");
  if (sep == std::string_view::npos) return {AsciiLower(name), {}};
  return {AsciiLower(name.substr(0, sep)), AsciiUpper(name.substr(sep + 1))};
}

uint16_t MainCountryOf(std::string_view language) {
  for (const LocaleRow& row : kLocaleTable) {
    // The scan stops at the first row with this language, so row order decides: "en" gives 1033
    // because en_US stands before en_GB. An empty language matches no row and gives 0.
    if (row.name.substr(0, row.name.find('_')) == language) return row.languageId;
  }
  return 0;
}

uint16_t Lookup(std::string_view name) {
  // These names are settled before splitting, since "C.UTF-8" would otherwise be cut to a language
  // the table lacks and give 0.
  if (name.empty() || name == "C" || name == "POSIX" || name.starts_with("C.")) return 1033;
  auto [language, country] = SplitLocale(name);
  if (language.empty()) return 0;
  if (country.empty()) return MainCountryOf(language);
  const std::string full = language + "_" + country;
  for (const LocaleRow& row : kLocaleTable) {
    if (row.name == full) return row.languageId;
  }
  // A known language with an unlisted country still gives 0 here; falling back to the main country
  // is left to the callers, so they can tell the two cases apart.
  return 0;
}

// A locale name mapped for one slot: the whole name when the table knows it,
// else its language's main country, else English.
uint16_t SlotLanguage(std::string_view name) {
  // For "fr_LU.UTF-8" the whole name gives 0, then "fr" gives 1036. A name such as "xx_YY" fails
  // both steps and ends at 1033.
  if (uint16_t id = Lookup(name)) return id;
  if (uint16_t id = MainCountryOf(SplitLocale(name).first)) return id;
  return 1033;
}

// The value of the first of `names` that is set and not empty, or nothing.
const char* FirstSet(const EnvLookup& getenv, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

}  // namespace

uint16_t LanguageIdFromLocaleName(std::string_view name) { return Lookup(name); }

std::string LocaleNameOfLanguage(uint16_t languageId) {
  for (const LocaleRow& row : kLocaleTable) {
    if (row.languageId == languageId) return std::string(row.name);
  }
  return {};
}

bool IsLanguageInstalled(uint16_t languageId) {
  for (const LocaleRow& row : kLocaleTable) {
    if (row.languageId == languageId) return true;
  }
  return false;
}

LocaleLanguages LanguagesFromEnvironment(const EnvLookup& getenv) {
  LocaleLanguages out;
  const char* user = FirstSet(getenv, {"LC_ALL", "LC_MESSAGES", "LANG"});
  out.userLanguage = user ? SlotLanguage(user) : 1033;
  const char* system = FirstSet(getenv, {"LANG"});
  out.systemLanguage = system ? SlotLanguage(system) : 1033;
  // The user language stands unless an entry of the list below maps to something, so this must
  // come after userLanguage is set.
  out.systemUiLanguage = out.userLanguage;
  // LANGUAGE is a priority list ("de_AT:de:en"); its first entry we know wins.
  if (const char* list = FirstSet(getenv, {"LANGUAGE"})) {
    std::string_view rest(list);
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      // The rest is advanced before the empty-entry test, so that the continue below cannot loop
      // on the same text.
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (entry.empty()) continue;
      uint16_t id = Lookup(entry);
      // Unlike SlotLanguage this does not end at 1033, because an unknown entry must let the next
      // one have its turn: "xx:de_LU:en" skips "xx", takes 1031 for "de_LU" and never looks at
      // "en".
      if (id == 0) id = MainCountryOf(SplitLocale(entry).first);
      if (id != 0) {
        out.systemUiLanguage = id;
        break;
      }
    }
  }
  return out;
}

LocaleLanguages SystemLanguages() {
  return LanguagesFromEnvironment([](const char* name) -> const char* { return ::getenv(name); });
}

}  // namespace zantor
