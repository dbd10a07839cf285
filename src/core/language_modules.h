// Language resource modules (".plx" files beside the program): every user-
// visible text, bitmap and the icon, found by number.
//
// A module is a shared library built from resources/lang/<name>/. It exports
//   extern "C" const char* zantor_module_string(unsigned id);            // UTF-8, or null
//   extern "C" const unsigned char* zantor_module_image(unsigned id, size_t* size);  // PNG, or
//   null
// and carries the marker "ZANTOR-LANGUAGE-ID=" followed by five decimal digits
// and ";" in its read-only data, so its language can be read without loading it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zantor {

class CLanguageModules {
 public:
  CLanguageModules() = default;
  ~CLanguageModules();
  CLanguageModules(const CLanguageModules&) = delete;
  CLanguageModules& operator=(const CLanguageModules&) = delete;

  // Fills `modules` from the "*.plx" files of `folder` (case-insensitive),
  // keeping languages for which `isInstalled` is true; a later file for the
  // same language replaces an earlier one.
  void ScanModules(const std::string& folder, const std::function<bool(uint16_t)>& isInstalled);
  // The same over several folders in order: a module of a later folder
  // replaces one of the same language found earlier.
  void ScanModuleFolders(const std::vector<std::string>& folders,
                         const std::function<bool(uint16_t)>& isInstalled);

  // Where the program's modules lie: lib/updatezantor/ beside the program's
  // bin folder (an installed tree), then the program folder itself (a build
  // tree), which wins. Each ends in "/".
  static std::vector<std::string> ModuleFolders(const std::string& programFolder);

  // Tries the candidates in order, then 1033; true when a module was loaded.
  bool SelectModule(const std::vector<uint16_t>& candidates);

  // Loads the module of `currentLanguage` (exact identifier match).
  bool LoadModule();

  // Language identifier carried by the file, or 0.
  static uint16_t GetFileLanguage(const std::string& path);

  // Lookups in the loaded module. Safe from any thread once loaded.
  std::optional<std::string> LoadString(unsigned id) const;
  // PNG bytes of a bitmap (or the icon, 128); empty when the module lacks it.
  std::vector<unsigned char> LoadImage(unsigned id) const;

  std::map<uint16_t, std::string> modules;
  uint16_t currentLanguage = 0;
  void* loadedModule = nullptr;

 private:
  void ScanFolder(const std::string& folder, const std::function<bool(uint16_t)>& isInstalled);

  using StringFn = const char* (*)(unsigned);
  using ImageFn = const unsigned char* (*)(unsigned, size_t*);
  StringFn stringFn_ = nullptr;
  ImageFn imageFn_ = nullptr;
};

}  // namespace zantor
