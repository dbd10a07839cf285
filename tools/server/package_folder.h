// The packages the server offers: files name_version_language.zip in one folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zantor::server {

struct PackageFile {
  std::string fileName;  // as on disk (UTF-8)
  std::string name;
  std::string version;
  std::string language;
};

// Splits "name_version_language.zip" (extension in any case) from the right,
// so a name may contain "_". False when a part is empty.
bool ParsePackageFileName(std::string_view fileName, PackageFile& package);

// Regular files directly in `folder` that parse as package names, sorted by
// file name. Empty when the folder cannot be read.
std::vector<PackageFile> ListPackageFiles(const std::filesystem::path& folder);

// The software list reply: "name,version,language;" per package, no separator,
// in `codePage`. Packages whose fields hold "," or ";", whose file names hold
// ".." or a backslash, or that do not survive the conversion are left out (a client
// could not ask for them by name).
std::string BuildSoftInfo(const std::vector<PackageFile>& packages, int codePage);

enum class PackageLookup { kFound, kMissing, kRefused };

// Finds the package a download asks for (`requested` in UTF-8). Names with a
// path separator, ".." or a NUL are refused without looking at the disk; the
// rest match a listed package file ignoring ASCII case, an exact match first.
PackageLookup FindPackageFile(const std::filesystem::path& folder, std::string_view requested,
                              std::filesystem::path& found);

}  // namespace zantor::server
