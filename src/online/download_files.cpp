// The DownLoad folder's files: what a package may be named, a partial file
// that can be continued, and what a complete package holds.
#include "online/download_files.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "install/package_header.h"
#include "install/zip_file.h"
#include "online/software_table.h"
#include "platform/codepage.h"
#include "platform/regular_file.h"

namespace zantor::online_detail {
namespace {

std::vector<std::string> PathParts(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

std::string FileNameProblem(const std::string& name) {
  if (name.find('\0') != std::string::npos) return "it holds a NUL character";
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos) {
    return "it is not a plain file name";
  }
  // The partial file's name must fit as well.
  if (name.size() + std::strlen(kPartialSuffix) > NAME_MAX) {
    return "it is " + std::to_string(name.size()) + " bytes long, longer than a file name can be";
  }
  return {};
}

uint64_t ResumableSize(const std::string& part) {
  UniqueFd fd = OpenRegularFile(part);
  struct stat st {};
  char head[2];
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_size < 2 ||
      ::pread(fd.get(), head, 2, 0) != 2 || head[0] != 'Q' || head[1] != 'K') {
    return 0;
  }
  return static_cast<uint64_t>(st.st_size);
}

std::string Printable(const std::string& name) {
  std::string out;
  for (unsigned char c : name.substr(0, 80)) {
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return name.size() > 80 ? out + "..." : out;
}

std::optional<uint64_t> FreeSpace(const std::string& folder) {
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

std::optional<std::string> OtherPackage(const std::string& file, const TaskItem& item) {
  if (EqualsNoCase(item.name, kDeviceSoftwareName)) {
    const std::string language = PackageLanguageCode(file);
    if (EqualsNoCase(language, item.language)) return std::nullopt;
    return "a package in language \"" + language + "\"";
  }
  std::unique_ptr<ZipFile> zip = ZipFile::Open(file);
  if (!zip || unzGoToFirstFile(zip->handle()) != UNZ_OK) return std::nullopt;
  std::string seen;
  do {
    unz_file_info64 info{};
    std::string name;
    if (!zip->CurrentEntry(info, name)) return std::nullopt;
    const std::vector<std::string> parts = PathParts(name);
    // Folders only: the last part of a file's name is no folder.
    const size_t folders =
        name.ends_with('/') ? parts.size() : parts.size() - std::min<size_t>(1, parts.size());
    for (size_t k = 0; k + 1 < folders; ++k) {
      if (EqualsNoCase(parts[k], item.name) && EqualsNoCase(parts[k + 1], item.version)) {
        return std::nullopt;
      }
      if (seen.empty() && EqualsNoCase(parts[k], "Vehicles") && k + 2 < folders) {
        seen = parts[k + 1] + " " + parts[k + 2];
      }
    }
  } while (unzGoToNextFile(zip->handle()) == UNZ_OK);
  return seen.empty() ? "a package without the folder " + item.name + "/" + item.version : seen;
}

bool CommitPartialFile(const std::string& part, const std::string& path) {
  return ::rename(part.c_str(), path.c_str()) == 0;
}

}  // namespace zantor::online_detail
