/*
 * Finds language modules by a marker in their bytes and serves texts and images from the one
 * loaded. A scan maps languages to paths without running module code; SelectModule then passes
 * each candidate to LoadModule through currentLanguage. The lookups call two function pointers
 * into loadedModule, so the handle and the pointers must change together. A new scan replaces only
 * the map and leaves the loaded module in use.
 */
#include "core/language_modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

#include "platform/directory.h"
#include "platform/regular_file.h"

namespace zantor {

namespace {

constexpr std::string_view kMarker = "ZANTOR-LANGUAGE-ID=";
constexpr size_t kDigits = 5;
constexpr uint16_t kFallbackLanguage = 1033;

// First well-formed marker ("ZANTOR-LANGUAGE-ID=" + five digits + ";") in
// `data`; 0 when there is none or its value is not a 16-bit identifier.
uint16_t FindMarker(std::string_view data) {
  size_t pos = 0;
  while ((pos = data.find(kMarker, pos)) != std::string_view::npos) {
    const size_t digits = pos + kMarker.size();
    // The search goes on one byte after this match, so a malformed marker does not hide a good one
    // behind it.
    pos += 1;
    // Five digits and the ";" must lie within the data before they are read; "01033;" gives 1033.
    if (data.size() < digits + kDigits + 1 || data[digits + kDigits] != ';') continue;
    unsigned value = 0;
    bool ok = true;
    for (size_t i = 0; i < kDigits; ++i) {
      const char c = data[digits + i];
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Five digits reach 99999, so the range is checked before narrowing: 65536 would otherwise
    // turn into 0.
    if (ok && value > 0 && value <= 0xFFFF) return static_cast<uint16_t>(value);
  }
  return 0;
}

}  // namespace

CLanguageModules::~CLanguageModules() {
  if (loadedModule) dlclose(loadedModule);
}

void CLanguageModules::ScanModules(const std::string& folder,
                                   const std::function<bool(uint16_t)>& isInstalled) {
  ScanModuleFolders({folder}, isInstalled);
}

std::vector<std::string> CLanguageModules::ModuleFolders(const std::string& programFolder) {
  std::string base = programFolder.empty() ? std::string("./") : programFolder;
  if (base.back() != '/') base += '/';
  // The ".." is resolved in the text alone, without touching the disk: "/opt/x/bin/" gives
  // "/opt/x/lib/updatezantor/".
  std::string installed =
      std::filesystem::path(base + "../lib/updatezantor/").lexically_normal().string();
  if (installed.empty() || installed.back() != '/') installed += '/';
  return {installed, base};
}

void CLanguageModules::ScanModuleFolders(const std::vector<std::string>& folders,
                                         const std::function<bool(uint16_t)>& isInstalled) {
  // Cleared once for all folders, not in ScanFolder, so that the folders add up and a later one
  // can override.
  modules.clear();
  for (const std::string& folder : folders) ScanFolder(folder, isInstalled);
}

void CLanguageModules::ScanFolder(const std::string& folder,
                                  const std::function<bool(uint16_t)>& isInstalled) {
  // dlopen searches the library path for a name without a slash, so the
  // folder is always spelt out.
  std::string base = folder.empty() ? std::string("./") : folder;
  if (base.back() != '/') base += '/';
  // Listing order decides between two files of one language: the later wins.
  for (const DirEntry& entry : ListDirectory(base)) {
    if (entry.isDirectory || !MatchesPattern(entry.name, "*.plx")) continue;
    const std::string path = base + entry.name;
    const uint16_t language = GetFileLanguage(path);
    // Without a predicate every language counts as installed.
    if (language != 0 && (!isInstalled || isInstalled(language))) modules[language] = path;
  }
}

bool CLanguageModules::SelectModule(const std::vector<uint16_t>& candidates) {
  std::vector<uint16_t> order = candidates;
  order.push_back(kFallbackLanguage);
  for (uint16_t candidate : order) {
    // LoadModule takes its language from this field, so it is set before each attempt. If none
    // succeeds it is left at 1033.
    currentLanguage = candidate;
    if (candidate != 0 && LoadModule()) return true;
  }
  return false;
}

bool CLanguageModules::LoadModule() {
  const auto found = modules.find(currentLanguage);
  if (found == modules.end()) return false;
  // RTLD_NOW makes a module with unresolved functions fail here and not at a later call;
  // RTLD_LOCAL keeps its symbols from serving libraries loaded afterwards.
  void* handle = dlopen(found->second.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return false;
  auto stringFn = reinterpret_cast<StringFn>(dlsym(handle, "zantor_module_string"));
  auto imageFn = reinterpret_cast<ImageFn>(dlsym(handle, "zantor_module_image"));
  if (!stringFn || !imageFn) {
    dlclose(handle);
    return false;
  }
  // The old module is closed only after the new one is in place, so the failures above leave the
  // old one usable. Loading the same file again also works, since dlopen counts references and
  // dlclose gives back one.
  void* previous = loadedModule;
  loadedModule = handle;
  stringFn_ = stringFn;
  imageFn_ = imageFn;
  if (previous) dlclose(previous);
  return true;
}

uint16_t CLanguageModules::GetFileLanguage(const std::string& path) {
  // A FIFO named "*.plx" cannot stall the start-up.
  UniqueFd file = OpenRegularFile(path);
  if (!file.valid()) return 0;
  struct stat info {};
  // An empty file ends here because mmap rejects a length of zero.
  if (fstat(file.get(), &info) != 0 || info.st_size <= 0) return 0;
  const size_t size = static_cast<size_t>(info.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.get(), 0);
  if (mapped == MAP_FAILED) return 0;
  const uint16_t language = FindMarker(std::string_view(static_cast<const char*>(mapped), size));
  munmap(mapped, size);
  return language;
}

std::optional<std::string> CLanguageModules::LoadString(unsigned id) const {
  if (!stringFn_) return std::nullopt;
  const char* text = stringFn_(id);
  if (!text) return std::nullopt;
  // The text is copied, so the result stays valid after the module is closed.
  return std::string(text);
}

std::vector<unsigned char> CLanguageModules::LoadImage(unsigned id) const {
  if (!imageFn_) return {};
  size_t size = 0;
  const unsigned char* data = imageFn_(id, &size);
  if (!data || size == 0) return {};
  // The bytes belong to the module, so the caller gets its own copy.
  return std::vector<unsigned char>(data, data + size);
}

}  // namespace zantor
