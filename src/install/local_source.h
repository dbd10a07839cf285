// The local package source: the valid package files of a folder, each with the
// title and size the local update view lists.
//
// Title and size are read from the archive's central directory and from the
// one language configuration file the title needs, inflated into memory, so a
// scan never unpacks a package and writes nothing to disk. They equal what
// unpacking the archive would give: the size is what TreeSize of the unpacked
// tree counts, the title what the configuration file found in it says.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zantor {

struct LocalPackage {
  std::filesystem::path path;  // folder / file name
  uint64_t size = 0;           // TreeSize of the unpacked archive, in bytes
  std::string infoText;        // the header's info text, UTF-8
  std::string title;           // shown in the list, UTF-8
};

// The configuration file looked for first ("cfg_" + code + ".ini", then
// "cfg_en.ini") and the code page its title is written in.
struct ScanLanguage {
  std::string code;  // "EN", "CN", ...
  int codePage = 1252;
};

// The scan language of a system default language identifier (code "EN" when
// the table does not know it).
ScanLanguage ScanLanguageFor(uint16_t systemLanguageId);

// What unpacking a zip archive (a package file or a plain zip) would leave on
// disk, read from its central directory.
struct ArchiveSummary {
  uint64_t treeSize = 0;  // sum of the sizes of the files that would come out
  uint64_t files = 0;     // how many distinct files
  // The title from the first configuration file found (depth-first, by
  // name, names beginning with "." skipped), decoded to UTF-8; nothing when
  // the archive holds neither configuration file.
  std::optional<std::string> title;
};

// Reads the archive in `path`. Nothing when it cannot be opened as a zip.
std::optional<ArchiveSummary> SummarizeArchive(const std::filesystem::path& path,
                                               const ScanLanguage& language);

// The record of one package file; nothing when its header is invalid or its
// archive cannot be opened. A package without configuration file is titled
// by its file name without the last extension.
std::optional<LocalPackage> ReadLocalPackage(const std::filesystem::path& path,
                                             const ScanLanguage& language);

// Why a "*.zip" file of a scanned folder is not a usable package.
enum class PackageProblem {
  kUnreadable,      // it cannot be opened or read
  kNotPackage,      // it does not begin with a package header (a plain zip, another file)
  kHeaderDamaged,   // the header is there but its check value or checksum is wrong
  kCut,             // the file ends early (a download or copy that stopped)
  kArchiveDamaged,  // the archive's directory is there but cannot be read
};

// The language module's string for a problem, and its English text for a
// reader without the module.
unsigned PackageProblemStringId(PackageProblem problem);
const char* PackageProblemEnglish(PackageProblem problem);

// Why `path` (a regular file that ReadLocalPackage refused) is not a package.
PackageProblem DiagnosePackageFile(const std::filesystem::path& path);

struct UnusableFile {
  std::filesystem::path path;  // folder / file name
  PackageProblem problem = PackageProblem::kUnreadable;
};

// Owns the packages found by the last scan. Not thread-safe: the owner keeps
// the list unchanged while an install worker reads a snapshot of it.
class LocalPackageSource {
 public:
  // Empties both lists, then lists every valid package file of `folder`
  // whose name matches "*.zip" in any letter case (folders are skipped),
  // sorted by title in UTF-16 code unit order, and every other such file
  // with its problem, sorted by file name. True when at least one name
  // matched "*.zip", even if none was a valid package.
  bool ScanPackageFolder(const std::filesystem::path& folder, uint16_t systemLanguageId);

  std::vector<LocalPackage> localPackages;
  std::vector<UnusableFile> unusableFiles;

 private:
  bool Scan(const std::filesystem::path& folder, uint16_t systemLanguageId);
};

}  // namespace zantor
