/*
 * Checks how locale names become numeric language identifiers and how three languages are picked
 * from environment variables. The name mapping gives 0 for an unknown name; the environment rows
 * add the order of the variables and the fallbacks on top of that. The environment is handed in as
 * a callback over a map, so no test here depends on the variables of the real process.
 */
#include "platform/locale_languages.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace zantor {
namespace {

// The encoding after a dot and the modifier after an @ sign play no part, and "-" works like "_".
// An unknown country gives 0 even when the language is known: "de" is 1031 but "de_XX" is 0.
// Falling back to the bare language is left to LanguagesFromEnvironment.
TEST(LocaleLanguages, LocaleNamesMapToLanguageIdentifiers) {
  const std::vector<std::pair<std::string, uint16_t>> cases = {
      {"zh_CN.UTF-8", 2052}, {"zh_TW.Big5", 1028}, {"zh_HK", 3076}, {"en_US.utf8", 1033},
      {"en_GB", 2057},       {"de_DE@euro", 1031}, {"fr_FR", 1036}, {"ja_JP.eucJP", 1041},
      {"ru_RU", 1049},       {"cs_CZ", 1029},      {"da_DK", 1030}, {"nl_NL", 1043},
      {"ar_AE", 14337},      {"ar_SA", 1025},      {"fa_IR", 1065}, {"it_IT", 1040},
      {"es_ES", 1034},       {"vi_VN", 1066},      {"pl_PL", 1045}, {"de_AT", 3079},
      {"de", 1031},          {"zh", 2052},         {"en", 1033},    {"zh-TW", 1028},
      {"C", 1033},           {"POSIX", 1033},      {"", 1033},      {"C.UTF-8", 1033},
      {"xx_YY", 0},          {"de_XX", 0},         {"klingon", 0},  {"_", 0},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(LanguageIdFromLocaleName(name), id) << name;
}

TEST(LocaleLanguages, InstalledMeansKnownToTheTable) {
  EXPECT_TRUE(IsLanguageInstalled(2052));
  EXPECT_TRUE(IsLanguageInstalled(1033));
  EXPECT_TRUE(IsLanguageInstalled(14337));
  // 0 is what an unknown locale name maps to, so it must not pass as installed.
  EXPECT_FALSE(IsLanguageInstalled(0));
  EXPECT_FALSE(IsLanguageInstalled(0x7FFF));
}

struct EnvCase {
  std::string name;
  std::map<std::string, std::string> env;
  LocaleLanguages expected;
};

TEST(LocaleLanguages, FromEnvironment) {
  // In the expected triples only the first value follows LANGUAGE, and the third looks at LANG
  // alone. For LANGUAGE "tlh::it" the unknown and the empty entry are passed over, so the first
  // value is 1040 while the others stay at 1033 from LANG.
  const std::vector<EnvCase> cases = {
      {"nothing set", {}, {1033, 1033, 1033}},
      {"LANG only", {{"LANG", "zh_CN.UTF-8"}}, {2052, 2052, 2052}},
      {"LC_ALL beats LC_MESSAGES and LANG",
       {{"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "ja_JP"}},
       {1031, 1031, 1041}},
      {"LC_MESSAGES beats LANG", {{"LC_MESSAGES", "fr_FR"}, {"LANG", "ja_JP"}}, {1036, 1036, 1041}},
      {"empty values count as unset", {{"LC_ALL", ""}, {"LANG", "ru_RU"}}, {1049, 1049, 1049}},
      {"LANGUAGE sets the interface language",
       {{"LANGUAGE", "zh_TW:en"}, {"LANG", "en_US.UTF-8"}},
       {1028, 1033, 1033}},
      {"LANGUAGE entries not known are passed over",
       {{"LANGUAGE", "tlh::it"}, {"LANG", "en_US"}},
       {1040, 1033, 1033}},
      {"LANGUAGE of only unknown entries",
       {{"LANGUAGE", "tlh"}, {"LANG", "pl_PL"}},
       {1045, 1045, 1045}},
      {"unknown country falls back to the language", {{"LANG", "de_LU.UTF-8"}}, {1031, 1031, 1031}},
      {"unknown language falls back to English", {{"LANG", "tlh_XX"}}, {1033, 1033, 1033}},
      {"C locale", {{"LC_ALL", "C"}, {"LANG", "zh_CN"}}, {1033, 1033, 2052}},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Behaves like getenv: null for a variable that is not set. The returned pointer refers to the
    // string in c.env, which outlives the call.
    const LocaleLanguages got = LanguagesFromEnvironment([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.systemUiLanguage, c.expected.systemUiLanguage);
    EXPECT_EQ(got.userLanguage, c.expected.userLanguage);
    EXPECT_EQ(got.systemLanguage, c.expected.systemLanguage);
  }
}

}  // namespace
}  // namespace zantor
