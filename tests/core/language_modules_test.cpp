#include "core/language_modules.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/string_ids.h"
#include "platform/directory.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Every string number the program loads from a module.
const std::vector<unsigned> kStringIds = {
    129, 130, 131, 132, 133, 134, 138, 139, 140, 141, 142, 143, 144, 145, 146, 147,
    150, 151, 152, 153, 154, 157, 158, 159, 167, 168, 169, 170, 172, 173, 174, 175,
    177, 178, 179, 180, 181, 183, 184, 185, 186, 187, 189, 191, 192, 193, 194, 198,
    200, 202, 203, 204, 205, 206, 207, 208, 209, 210, 211, 212, 213, 214, 215, 216,
    217, 218, 219, 220, 221, 222, 223, 224, 225, 226, 227, 228, 229, 230, 1104};
const std::vector<unsigned> kImageIds = {128, 141, 142, 143, 144, 145, 331, 332};

const std::string kEnglish = std::string(ZANTOR_BIN_DIR) + "/english.plx";
const std::string kChinese = std::string(ZANTOR_BIN_DIR) + "/chinese.plx";
// This library carries the marker of 1033 but cannot be selected, so it shows what happens when a
// scanned file fails to load.
const std::string kNoExports = std::string(ZANTOR_TEST_MODULE_DIR) + "/noexports.plx";

// Passed to ScanModules as the check for installed languages when a test wants no language
// filtered out.
bool AllInstalled(uint16_t) { return true; }

void Copy(const std::string& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// A copy of a real module whose marker names another language: loadable, and
// read as `language` by the scan.
void CopyAsLanguage(const std::string& from, const fs::path& to, uint16_t language) {
  // Only the five digits change and the length stays the same, so every offset inside the library
  // remains valid and it can still be loaded.
  std::string bytes = ReadFile(from);
  const std::string marker = "ZANTOR-LANGUAGE-ID=";
  const size_t pos = bytes.find(marker);
  // A failed ASSERT leaves only this helper: the copy is not written, and the calling test carries
  // on.
  ASSERT_NE(pos, std::string::npos);
  char digits[8];
  // The marker needs exactly five digits, so 1031 becomes 01031. A 16-bit number never exceeds
  // 65535, so the text and its terminator fit the buffer.
  std::snprintf(digits, sizeof digits, "%05u", static_cast<unsigned>(language));
  bytes.replace(pos + marker.size(), 5, digits);
  WriteFile(to, bytes);
}

bool IsLoaded(const std::string& path) {
  // RTLD_NOLOAD returns a handle only if the library is already in the process. Success also adds
  // a reference, which dlclose has to give back; otherwise this check would itself keep the
  // library loaded.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

struct PngSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// Width and height from the IHDR chunk; zero when the bytes are not a PNG.
PngSize ReadPngSize(const std::vector<unsigned char>& png) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // 24 bytes cover the signature (8), the chunk length and type (4 each), and the width and height
  // (4 each). The size is tested first, so the later reads stay inside the data.
  if (png.size() < 24 || !std::equal(kSignature, kSignature + 8, png.begin()) ||
      std::string(png.begin() + 12, png.begin() + 16) != "IHDR") {
    return {};
  }
  // PNG stores numbers with the high byte first: 00 00 02 F8 is 760. Each byte is widened to
  // unsigned before the shift, because shifting a promoted int by 24 could reach its sign bit.
  auto be32 = [&](size_t at) {
    return (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) |
           (uint32_t{png[at + 2]} << 8) | uint32_t{png[at + 3]};
  };
  return {be32(16), be32(20)};
}

// Walks from one lead byte to the next and checks that the announced number of continuation bytes
// follows. An empty text passes.
bool IsValidUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    if (c >= 0x80) {
      // The shifts leave only the length prefix: 110 is 6, 1110 is 14 and 11110 is 30. For
      // example, 0xE9 >> 4 is 14, so two more bytes must follow. A continuation byte in the lead
      // position matches none of them and is refused.
      if ((c >> 5) == 6) {
        extra = 1;
      } else if ((c >> 4) == 14) {
        extra = 2;
      } else if ((c >> 3) == 30) {
        extra = 3;
      } else {
        return false;
      }
    }
    for (size_t k = 1; k <= extra; ++k) {
      // The bounds check comes first, so a sequence cut off at the end of the text is refused
      // without reading past it.
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
    }
    i += extra + 1;
  }
  return true;
}

TEST(LanguageModulesTest, RealModulesCarryTheirLanguage) {
  EXPECT_EQ(CLanguageModules::GetFileLanguage(kEnglish), 1033);
  EXPECT_EQ(CLanguageModules::GetFileLanguage(kChinese), 2052);
  // The language is readable even here, since it comes from the bytes of the file and says nothing
  // about whether the library can be used.
  EXPECT_EQ(CLanguageModules::GetFileLanguage(kNoExports), 1033);
}

TEST(LanguageModulesTest, GetFileLanguageReadsOnlyWellFormedMarkers) {
  TempDir dir;
  struct Case {
    const char* content;
    uint16_t expected;
  };
  // A marker counts only with exactly five digits, a closing semicolon and a value from 1 to
  // 65535. Cut to 16 bits, 70000 would pass as 4464. After a malformed marker the search goes on,
  // which is how 2057 is found.
  const Case cases[] = {
      {"plain text without any marker", 0},
      {"ZANTOR-LANGUAGE-ID=02052;", 2052},
      {"\x7f"
       "ELF junk ZANTOR-LANGUAGE-ID=01031; more",
       1031},
      {"ZANTOR-LANGUAGE-ID=1033;", 0},                                // four digits
      {"ZANTOR-LANGUAGE-ID=01033", 0},                                // no terminator
      {"ZANTOR-LANGUAGE-ID=010330;", 0},                              // six digits
      {"ZANTOR-LANGUAGE-ID=00000;", 0},                               // language 0
      {"ZANTOR-LANGUAGE-ID=70000;", 0},                               // beyond 16 bits
      {"ZANTOR-LANGUAGE-ID=1a033; ZANTOR-LANGUAGE-ID=02057;", 2057},  // first well-formed
      {"zantor-language-id=01033;", 0},                               // the marker is exact
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path path = dir.path() / ("case" + std::to_string(n++) + ".plx");
    WriteFile(path, c.content);
    EXPECT_EQ(CLanguageModules::GetFileLanguage(path.string()), c.expected) << c.content;
  }
  WriteFile(dir.path() / "empty.plx", "");
  EXPECT_EQ(CLanguageModules::GetFileLanguage((dir.path() / "empty.plx").string()), 0);
  EXPECT_EQ(CLanguageModules::GetFileLanguage((dir.path() / "missing.plx").string()), 0);
  fs::create_directory(dir.path() / "folder.plx");
  EXPECT_EQ(CLanguageModules::GetFileLanguage((dir.path() / "folder.plx").string()), 0);
  // A FIFO must not block the reader waiting for a writer.
  const fs::path fifo = dir.path() / "pipe.plx";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(CLanguageModules::GetFileLanguage(fifo.string()), 0);
  // A symbolic link to a module is read through.
  fs::create_symlink(kChinese, dir.path() / "link.plx");
  EXPECT_EQ(CLanguageModules::GetFileLanguage((dir.path() / "link.plx").string()), 2052);
}

TEST(LanguageModulesTest, ScanListsPlxFilesOfInstalledLanguagesOnly) {
  TempDir dir;
  Copy(kEnglish, dir.path() / "english.plx");
  Copy(kChinese, dir.path() / "CHINESE.PLX");  // extension in any letter case
  CopyAsLanguage(kEnglish, dir.path() / "german.plx", 1031);
  Copy(kEnglish, dir.path() / "english.plx.bak");  // not "*.plx"
  Copy(kEnglish, dir.path() / "english.dll");      // not "*.plx"
  WriteFile(dir.path() / "readme.plx", "no marker here");
  fs::create_directory(dir.path() / "folder.plx");
  // The inner file has a valid marker, so language 3076 would show up in the map if the scan went
  // into subfolders.
  WriteFile(dir.path() / "folder.plx" / "inner.plx", "ZANTOR-LANGUAGE-ID=03076;");

  CLanguageModules modules;
  // The check refuses 1031, so german.plx stays out although its marker is valid.
  modules.ScanModules(dir.path().string(), [](uint16_t id) { return id != 1031; });
  const std::map<uint16_t, std::string> expected = {{1033, dir.str() + "english.plx"},
                                                    {2052, dir.str() + "CHINESE.PLX"}};
  EXPECT_EQ(modules.modules, expected);
  // Scanning neither chooses nor loads anything; both fields keep their initial values until a
  // module is selected.
  EXPECT_EQ(modules.currentLanguage, 0);
  EXPECT_EQ(modules.loadedModule, nullptr);

  // A second scan starts afresh; a folder given with its slash gives the same paths.
  modules.ScanModules(dir.str(), AllInstalled);
  EXPECT_EQ(modules.modules.size(), 3u);
  EXPECT_EQ(modules.modules[1031], dir.str() + "german.plx");
  EXPECT_EQ(modules.modules[1033], dir.str() + "english.plx");

  // An empty check filters nothing, so the German module is listed here too.
  modules.ScanModules(dir.str(), {});
  EXPECT_EQ(modules.modules.size(), 3u);

  // A folder that does not exist still clears the result of the scan before.
  modules.ScanModules((dir.path() / "nowhere").string(), AllInstalled);
  EXPECT_TRUE(modules.modules.empty());
}

TEST(LanguageModulesTest, LaterFileOfOneLanguageWins) {
  TempDir dir;
  // Several copies, so that the listing order (the file system's) is unlikely
  // to match the order of the names.
  for (const char* name : {"a.plx", "m.plx", "z.plx", "b.plx", "q.plx"}) {
    Copy(kEnglish, dir.path() / name);
  }
  std::string last;
  for (const DirEntry& entry : ListDirectory(dir.path())) {
    if (MatchesPattern(entry.name, "*.plx")) last = entry.name;
  }
  ASSERT_FALSE(last.empty());

  CLanguageModules modules;
  modules.ScanModules(dir.str(), AllInstalled);
  ASSERT_EQ(modules.modules.size(), 1u);
  EXPECT_EQ(modules.modules[1033], dir.str() + last);
  ASSERT_TRUE(modules.SelectModule({1033, 1033, 1033}));
  EXPECT_EQ(modules.LoadString(kStringAppTitle), "UpdateZantor");
}

// The selection cases: which files lie in the folder, the three configured
// languages, and what is chosen (0: nothing can be loaded).
struct SelectCase {
  // Also becomes part of the test's name, so it may hold only letters and digits.
  const char* name;
  std::vector<std::pair<std::string, uint16_t>> files;     // file name, language (real module copy)
  std::vector<std::pair<std::string, std::string>> fakes;  // file name, content
  bool withNoExports;
  std::vector<uint16_t> candidates;
  uint16_t chosen;
};

// GoogleTest finds this function by the argument's type and prints the name instead of the raw
// bytes of the structure.
void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }

class SelectModuleTest : public testing::TestWithParam<SelectCase> {};

TEST_P(SelectModuleTest, ChoosesFirstLoadableCandidate) {
  const SelectCase& c = GetParam();
  TempDir dir;
  for (const auto& [file, language] : c.files) {
    const std::string& source = language == 2052 ? kChinese : kEnglish;
    if (language == 1033 || language == 2052) {
      Copy(source, dir.path() / file);
    } else {
      CopyAsLanguage(source, dir.path() / file, language);
    }
  }
  for (const auto& [file, content] : c.fakes) WriteFile(dir.path() / file, content);
  if (c.withNoExports) Copy(kNoExports, dir.path() / "noexports.plx");

  CLanguageModules modules;
  modules.ScanModules(dir.str(), AllInstalled);
  const bool selected = modules.SelectModule(c.candidates);
  if (c.chosen == 0) {
    EXPECT_FALSE(selected);
    EXPECT_EQ(modules.currentLanguage, 1033);
    EXPECT_EQ(modules.loadedModule, nullptr);
    EXPECT_EQ(modules.LoadString(kStringAppTitle), std::nullopt);
    EXPECT_TRUE(modules.LoadImage(331).empty());
    return;
  }
  ASSERT_TRUE(selected);
  EXPECT_EQ(modules.currentLanguage, c.chosen);
  EXPECT_NE(modules.loadedModule, nullptr);
  // The loaded library is the chosen language's: the Chinese module speaks Chinese.
  EXPECT_EQ(modules.LoadString(kStringExit), c.chosen == 2052 ? "退出" : "Exit");
}

// Candidates are tried in order and must match exactly: a 2057 module does not serve 1033. Zeros
// are skipped, a file that fails to load gives way to the next candidate, and 1033 is tried at the
// end even if not asked for. With {1031, 3076, 0} and only english.plx present, the result is
// therefore 1033.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectModuleTest,
    testing::Values(
        SelectCase{"BothPresentUiEnglish",
                   {{"english.plx", 1033}, {"chinese.plx", 2052}},
                   {},
                   false,
                   {1033, 2052, 2052},
                   1033},
        SelectCase{"BothPresentUiChinese",
                   {{"english.plx", 1033}, {"chinese.plx", 2052}},
                   {},
                   false,
                   {2052, 1033, 1033},
                   2052},
        SelectCase{"OnlyChineseSecondCandidate",
                   {{"chinese.plx", 2052}},
                   {},
                   false,
                   {1033, 2052, 1033},
                   2052},
        SelectCase{
            "OnlyGermanAllEnglish", {{"german.plx", 1031}}, {}, false, {1033, 1033, 1033}, 0},
        SelectCase{"OnlyGermanAsked", {{"german.plx", 1031}}, {}, false, {1031, 1033, 1033}, 1031},
        SelectCase{"FallbackToEnglish", {{"english.plx", 1033}}, {}, false, {1031, 3076, 0}, 1033},
        SelectCase{"ZeroCandidatesSkipped", {{"english.plx", 1033}}, {}, false, {0, 0, 0}, 1033},
        SelectCase{
            "BritishDoesNotServeUs", {{"british.plx", 2057}}, {}, false, {1033, 1033, 1033}, 0},
        SelectCase{
            "TaiwanDoesNotServeChina", {{"taiwan.plx", 1028}}, {}, false, {2052, 2052, 2052}, 0},
        SelectCase{"TextFileWithMarkerFailsNextWins",
                   {{"chinese.plx", 2052}},
                   {{"fake.plx", "ZANTOR-LANGUAGE-ID=01033; not a library"}},
                   false,
                   {1033, 2052, 1033},
                   2052},
        SelectCase{"LibraryWithoutExportsFailsNextWins",
                   {{"chinese.plx", 2052}},
                   {},
                   true,
                   {1033, 2052, 1033},
                   2052},
        SelectCase{"NothingLoadable",
                   {},
                   {{"fake.plx", "ZANTOR-LANGUAGE-ID=01033;"}},
                   true,
                   {1033, 2052, 1031},
                   0},
        SelectCase{"EmptyFolder", {}, {}, false, {2052, 1033, 1033}, 0}),
    [](const testing::TestParamInfo<SelectCase>& info) { return std::string(info.param.name); });

TEST(LanguageModulesTest, LoadModuleReplacesAndDestructorFrees) {
  TempDir dir;
  Copy(kEnglish, dir.path() / "english.plx");
  Copy(kChinese, dir.path() / "chinese.plx");
  const std::string english = dir.str() + "english.plx";
  const std::string chinese = dir.str() + "chinese.plx";
  {
    CLanguageModules modules;
    modules.ScanModules(dir.str(), AllInstalled);
    ASSERT_TRUE(modules.SelectModule({1033}));
    EXPECT_TRUE(IsLoaded(english));
    void* first = modules.loadedModule;

    // A language without a module fails and keeps what is loaded.
    modules.currentLanguage = 1031;
    EXPECT_FALSE(modules.LoadModule());
    EXPECT_EQ(modules.loadedModule, first);
    EXPECT_EQ(modules.LoadString(kStringExit), "Exit");

    modules.currentLanguage = 2052;
    ASSERT_TRUE(modules.LoadModule());
    EXPECT_NE(modules.loadedModule, first);
    EXPECT_FALSE(IsLoaded(english));
    EXPECT_TRUE(IsLoaded(chinese));
    EXPECT_EQ(modules.LoadString(kStringExit), "退出");
  }
  EXPECT_FALSE(IsLoaded(chinese));
}

TEST(LanguageModulesTest, NothingLoadedGivesNothing) {
  CLanguageModules modules;
  EXPECT_EQ(modules.LoadString(kStringAppTitle), std::nullopt);
  EXPECT_TRUE(modules.LoadImage(128).empty());
  EXPECT_FALSE(modules.LoadModule());
}

// The parameter is a language number, and every test of this fixture runs with that built module
// already loaded.
class RealModuleTest : public testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    modules_.ScanModules(ZANTOR_BIN_DIR, AllInstalled);
    ASSERT_TRUE(modules_.SelectModule({GetParam()}));
    // SelectModule falls back to 1033, so its result alone would let the Chinese run pass on the
    // English module.
    ASSERT_EQ(modules_.currentLanguage, GetParam());
  }
  CLanguageModules modules_;
};

TEST_P(RealModuleTest, HoldsEveryStringAsUtf8) {
  for (unsigned id : kStringIds) {
    const std::optional<std::string> text = modules_.LoadString(id);
    ASSERT_TRUE(text.has_value()) << "string " << id;
    EXPECT_FALSE(text->empty()) << "string " << id;
    EXPECT_TRUE(IsValidUtf8(*text)) << "string " << id;
  }
  EXPECT_EQ(modules_.LoadString(kStringAppTitle), "UpdateZantor");
  EXPECT_EQ(modules_.LoadString(1), std::nullopt);
  EXPECT_EQ(modules_.LoadString(99999), std::nullopt);
  // Escapes of the string files arrive as line breaks, semicolons intact.
  EXPECT_NE(modules_.LoadString(kStringChooserHelp)->find('\n'), std::string::npos);
  // The deletion worker appends 219 to "name_version_language".
  EXPECT_EQ(modules_.LoadString(kStringDeletedSuffix)->front(), ' ');
}

TEST_P(RealModuleTest, HoldsEveryImageAsPng) {
  for (unsigned id : kImageIds) {
    // A missing or broken image comes back as 0 by 0 and fails both checks below.
    const PngSize size = ReadPngSize(modules_.LoadImage(id));
    EXPECT_GT(size.width, 0u) << "image " << id;
    EXPECT_GT(size.height, 0u) << "image " << id;
  }
  const PngSize background = ReadPngSize(modules_.LoadImage(331));
  EXPECT_EQ(background.width, 760u);
  EXPECT_EQ(background.height, 536u);
  const PngSize icon = ReadPngSize(modules_.LoadImage(128));
  EXPECT_EQ(icon.width, icon.height);
  EXPECT_GE(icon.width, 64u);
  for (unsigned id : {142u, 143u, 144u, 145u, 332u}) {
    const PngSize button = ReadPngSize(modules_.LoadImage(id));
    EXPECT_EQ(button.width, 32u) << "image " << id;
    EXPECT_EQ(button.height, 32u) << "image " << id;
  }
  const PngSize splash = ReadPngSize(modules_.LoadImage(141));
  EXPECT_GE(splash.width, 200u);  // the text band is 200 wide
  // 129 exists as a string but not as an image, so the two kinds of number must be looked up
  // separately.
  EXPECT_TRUE(modules_.LoadImage(129).empty());
}

TEST_P(RealModuleTest, LookupsFromManyThreadsAgree) {
  // The reference values are read before any thread starts, so the threads only compare against
  // data that no longer changes.
  std::vector<std::string> expected;
  for (unsigned id : kStringIds) expected.push_back(modules_.LoadString(id).value_or(""));
  const size_t backgroundSize = modules_.LoadImage(331).size();
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so the counters need no lock.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and must live until the joins.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < kStringIds.size(); ++i) {
          if (modules_.LoadString(kStringIds[i]).value_or("") != expected[i]) ++mismatches[t];
        }
        if (modules_.LoadImage(331).size() != backgroundSize) ++mismatches[t];
      }
    });
  }
  // All threads must have finished before the counts are read and the captured locals go out of
  // scope.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Runs each RealModuleTest once per built module; the generator names the runs English and Chinese
// instead of by index.
INSTANTIATE_TEST_SUITE_P(Languages, RealModuleTest, testing::Values(1033, 2052),
                         [](const testing::TestParamInfo<uint16_t>& info) {
                           return info.param == 1033 ? std::string("English")
                                                     : std::string("Chinese");
                         });

TEST(LanguageModulesTest, ChineseModuleIsInChinese) {
  // Two objects hold different modules at the same time, so each lookup must go to its own
  // library.
  CLanguageModules english;
  english.ScanModules(ZANTOR_BIN_DIR, AllInstalled);
  ASSERT_TRUE(english.SelectModule({1033}));
  CLanguageModules chinese;
  chinese.ScanModules(ZANTOR_BIN_DIR, AllInstalled);
  ASSERT_TRUE(chinese.SelectModule({2052}));
  // Apart from the product name, the font and the links every text differs.
  const std::set<unsigned> shared = {129, 158, 159};
  for (unsigned id : kStringIds) {
    if (shared.count(id)) continue;
    // Two missing strings would compare equal and fail as well, so this also requires at least one
    // module to have the text.
    EXPECT_NE(english.LoadString(id), chinese.LoadString(id)) << "string " << id;
  }
  // The background is compared byte by byte, as it too has to differ between the languages.
  EXPECT_NE(english.LoadImage(331), chinese.LoadImage(331));
}

}  // namespace
}  // namespace zantor
