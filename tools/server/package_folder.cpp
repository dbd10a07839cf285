/*
 * Turns a folder of package files into the software list reply and resolves a download request to
 * a path in that folder. Both start from ListPackageFiles, which reads the directory afresh on
 * each call and keeps what ParsePackageFileName accepts, so nothing is cached and folder changes
 * show up in the next request. Text is handled as UTF-8 here; only BuildSoftInfo converts, record
 * by record, to the client's code page.
 */
#include "package_folder.h"

#include <algorithm>
#include <system_error>

#include "platform/codepage.h"

namespace zantor::server {

// Fills `package` before the final check for empty parts, so its content counts only when the
// result is true. "my_tool_V1.0_EN.zip" has its last underscores at 7 and 12, which gives
// "my_tool", "V1.0" and "EN".
bool ParsePackageFileName(std::string_view fileName, PackageFile& package) {
  constexpr std::string_view kExtension = ".zip";
  if (fileName.size() <= kExtension.size() ||
      !EqualsNoCase(fileName.substr(fileName.size() - kExtension.size()), kExtension)) {
    return false;
  }
  const std::string_view stem = fileName.substr(0, fileName.size() - kExtension.size());
  const size_t lastUnderscore = stem.rfind('_');
  // An underscore at 0 must stop here: `lastUnderscore - 1` below would wrap around to npos and
  // find the same underscore again.
  if (lastUnderscore == std::string_view::npos || lastUnderscore == 0) return false;
  const size_t middleUnderscore = stem.rfind('_', lastUnderscore - 1);
  if (middleUnderscore == std::string_view::npos) return false;
  package.fileName = std::string(fileName);
  package.name = std::string(stem.substr(0, middleUnderscore));
  package.version =
      std::string(stem.substr(middleUnderscore + 1, lastUnderscore - middleUnderscore - 1));
  package.language = std::string(stem.substr(lastUnderscore + 1));
  return !package.name.empty() && !package.version.empty() && !package.language.empty();
}

std::vector<PackageFile> ListPackageFiles(const std::filesystem::path& folder) {
  std::vector<PackageFile> packages;
  std::error_code ec;
  // If the folder cannot be opened, the iterator equals the end and the loop is skipped. An error
  // while advancing ends the loop and keeps the entries read so far.
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Separate from `ec`, so one entry whose type cannot be read is skipped without ending the
    // listing.
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    PackageFile package;
    if (ParsePackageFileName(it->path().filename().string(), package)) {
      packages.push_back(std::move(package));
    }
  }
  // Directory order is unspecified; sorting keeps the list stable and makes the choice among names
  // differing only in case repeatable.
  std::sort(packages.begin(), packages.end(),
            [](const PackageFile& a, const PackageFile& b) { return a.fileName < b.fileName; });
  return packages;
}

std::string BuildSoftInfo(const std::vector<PackageFile>& packages, int codePage) {
  std::string reply;
  for (const PackageFile& package : packages) {
    // Downloads refuse such names, so offering them would only fail later.
    if (package.fileName.find("..") != std::string::npos ||
        package.fileName.find('\\') != std::string::npos) {
      continue;
    }
    std::string record = package.name + "," + package.version + "," + package.language;
    // Joining the three fields adds exactly two commas, so a higher count means a field holds one
    // itself.
    if (std::count(record.begin(), record.end(), ',') != 2 ||
        record.find(';') != std::string::npos) {
      continue;
    }
    std::string encoded = FromUtf8(record, codePage);
    // Converting back shows whether the code page could hold every character; a replaced character
    // makes the texts differ.
    if (ToUtf8(encoded, codePage) != record) continue;
    reply += encoded;
    reply += ';';
  }
  return reply;
}

PackageLookup FindPackageFile(const std::filesystem::path& folder, std::string_view requested,
                              std::filesystem::path& found) {
  if (requested.empty() ||
      requested.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
      requested.find("..") != std::string_view::npos) {
    return PackageLookup::kRefused;
  }
  PackageFile wanted;
  if (!ParsePackageFileName(requested, wanted)) return PackageLookup::kMissing;
  const std::vector<PackageFile> packages = ListPackageFiles(folder);
  const PackageFile* match = nullptr;
  for (const PackageFile& package : packages) {
    if (package.fileName == requested) {
      match = &package;
      break;
    }
    // Keeps the first match that ignores case while the loop goes on looking for an exact one.
    // With "A_1_EN.zip" and "a_1_EN.zip" on disk, a request for "a_1_en.zip" gets the former,
    // which sorts first.
    if (!match && EqualsNoCase(package.fileName, requested)) match = &package;
  }
  if (!match) return PackageLookup::kMissing;
  // Built from the listed name, not the requested text, so the case is the one on disk.
  found = folder / match->fileName;
  return PackageLookup::kFound;
}

}  // namespace zantor::server
