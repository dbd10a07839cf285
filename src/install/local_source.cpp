#include "install/local_source.h"

#include <limits.h>
#include <minizip/unzip.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <unordered_map>

#include "core/language_table.h"
#include "install/file_io.h"
#include "install/installer.h"
#include "install/package_header.h"
#include "install/zip_file.h"
#include "platform/codepage.h"
#include "platform/directory.h"
#include "platform/ini_profile.h"

namespace zantor {
namespace {

// A scan reads only the central directory at the end of each package and one
// small configuration file, so a small read window serves it.
constexpr size_t kScanWindowBytes = size_t{128} * 1024;

// ---------------------------------------------------------------------------
// The tree an extraction would leave, built from the central directory the
// way the extractor works: it first makes every folder (folder entries and
// the folders above each file), then writes the files, a later entry of a
// name replacing an earlier one. A file whose name is a folder by then does
// not come out, nor does one it cannot read.

struct Node {
  bool isDirectory = true;
  uint64_t size = 0;
  ZipFile::Member member;                                 // where a file's data lies
  std::map<std::string, std::unique_ptr<Node>> children;  // ordered by name
};

struct FileEntry {
  uint64_t size = 0;
  ZipFile::Member member;
  bool readable = true;
};

constexpr uLong kFlagEncrypted = 1u << 0;
constexpr uLong kFlagUtf8 = 1u << 11;

bool IsSymbolicLink(const unz_file_info64& info) {
  return ((info.external_fa >> 16) & S_IFMT) == S_IFLNK;
}

// Stored names are UTF-8 when flagged so, else in the system's ANSI code page.
std::string NameToUtf8(const std::string& stored, const unz_file_info64& info) {
  if ((info.flag & kFlagUtf8) != 0) return stored;
  const bool ascii = std::all_of(stored.begin(), stored.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? stored : ToUtf8(stored, install_detail::SystemAnsiCodePage());
}

// Makes the folders of `path` as mkdir would; null when a name is too long
// for the file system (the folders above it are made).
Node* MakeFolders(Node& root, std::string_view path) {
  Node* folder = &root;
  size_t begin = 0;
  while (begin < path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    if (end - begin > NAME_MAX) return nullptr;
    std::unique_ptr<Node>& child = folder->children[std::string(path.substr(begin, end - begin))];
    if (!child) child = std::make_unique<Node>();
    folder = child.get();
    begin = end + 1;
  }
  return folder;
}

uint64_t SumFiles(const Node& folder, uint64_t& files) {
  uint64_t total = 0;
  for (const auto& [name, child] : folder.children) {
    if (child->isDirectory) {
      total += SumFiles(*child, files);
    } else {
      total += child->size;
      ++files;
    }
  }
  return total;
}

// A configuration file is a few hundred bytes; one beyond this is taken as
// found but is not read (its title is empty).
constexpr uint64_t kMaxConfigBytes = 64ull * 1024 * 1024;

// Inflates one file entry into memory. False when it does not come out
// intact (the extractor would leave no file then).
bool ReadEntry(ZipFile& archive, const Node& file, std::string& out) {
  out.clear();
  if (file.size > kMaxConfigBytes) return true;
  out.reserve(static_cast<size_t>(file.size));
  // The reader checks size and CRC as the extractor does.
  return archive.ReadEntry(file.member, [&out](const char* data, size_t size) {
    out.append(data, size);
    return true;
  }) == ZipFile::ReadResult::kIntact;
}

// Depth-first search by name, as a search of the unpacked tree goes: names
// beginning with "." are skipped with all they hold. A match that would not
// have come out intact is dropped from the tree and the search goes on.
bool FindConfig(ZipFile& archive, Node& folder, std::string_view wanted, std::string& content) {
  for (auto it = folder.children.begin(); it != folder.children.end();) {
    const std::string& name = it->first;
    Node& child = *it->second;
    if (name.front() == '.') {
      ++it;
      continue;
    }
    if (child.isDirectory) {
      if (FindConfig(archive, child, wanted, content)) return true;
    } else if (EqualsNoCase(name, wanted)) {
      if (ReadEntry(archive, child, content)) return true;
      it = folder.children.erase(it);
      continue;
    }
    ++it;
  }
  return false;
}

std::string FileNameTitle(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

ScanLanguage ScanLanguageFor(uint16_t systemLanguageId) {
  ScanLanguage language;
  language.code = LookupLanguageCode(systemLanguageId);
  language.codePage = GetAnsiCodePage(systemLanguageId);
  return language;
}

std::optional<ArchiveSummary> SummarizeArchive(const std::filesystem::path& path,
                                               const ScanLanguage& language) {
  try {
    std::unique_ptr<ZipFile> archive = ZipFile::Open(path, kScanWindowBytes);
    if (!archive) return std::nullopt;
    const unzFile zip = archive->handle();

    Node root;
    std::unordered_map<std::string, FileEntry> files;
    std::vector<std::string> order;  // file paths in archive order, first sight
    unz_file_info64 info{};
    std::string stored;
    uint64_t listed = 0;
    int rc = unzGoToFirstFile(zip);
    for (; rc == UNZ_OK; rc = unzGoToNextFile(zip), ++listed) {
      uint64_t localOffset = 0;
      if (!archive->CurrentEntry(info, stored, &localOffset)) continue;
      if (stored.find('\0') != std::string::npos || IsSymbolicLink(info) ||
          (info.flag & kFlagEncrypted) != 0) {
        continue;
      }
      std::optional<std::string> name = SafeEntryName(NameToUtf8(stored, info));
      if (!name) continue;
      if (name->back() == '/') {
        name->pop_back();
        MakeFolders(root, *name);
        continue;
      }
      const size_t slash = name->rfind('/');
      if (slash != std::string::npos &&
          !MakeFolders(root, std::string_view(*name).substr(0, slash))) {
        continue;
      }
      FileEntry entry;
      entry.size = info.uncompressed_size;
      entry.member = {localOffset, info.compressed_size, info.uncompressed_size,
                      static_cast<uint32_t>(info.crc),
                      static_cast<uint16_t>(info.compression_method)};
      entry.readable = info.compression_method == 0 || info.compression_method == Z_DEFLATED;
      auto [it, fresh] = files.try_emplace(*name, entry);
      if (fresh) {
        order.push_back(*name);
      } else {
        it->second = entry;
      }
    }
    // A directory that breaks off before its end lists only part of the
    // package: the package is not offered at all.
    unz_global_info64 global{};
    if (rc != UNZ_END_OF_LIST_OF_FILE &&
        (unzGetGlobalInfo64(zip, &global) != UNZ_OK || listed < global.number_entry)) {
      return std::nullopt;
    }
    for (const std::string& name : order) {
      const FileEntry& entry = files[name];
      if (!entry.readable) continue;
      const size_t slash = name.rfind('/');
      Node* folder = slash == std::string::npos
                         ? &root
                         : MakeFolders(root, std::string_view(name).substr(0, slash));
      const std::string leafName = name.substr(slash + 1);
      if (leafName.size() > NAME_MAX) continue;
      std::unique_ptr<Node>& leaf = folder->children[leafName];
      if (leaf) continue;  // a folder of that name was made first
      leaf = std::make_unique<Node>();
      leaf->isDirectory = false;
      leaf->size = entry.size;
      leaf->member = entry.member;
    }

    ArchiveSummary summary;
    std::string config;
    if (FindConfig(*archive, root, "cfg_" + language.code + ".ini", config) ||
        FindConfig(*archive, root, "cfg_en.ini", config)) {
      summary.title = FindProfileText(config, "VER_INFO", "title", language.codePage).value_or("");
    }
    summary.treeSize = SumFiles(root, summary.files);
    return summary;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<LocalPackage> ReadLocalPackage(const std::filesystem::path& path,
                                             const ScanLanguage& language) {
  LocalPackage package;
  if (!ReadPackageHeader(path, package.infoText)) return std::nullopt;
  std::optional<ArchiveSummary> summary = SummarizeArchive(path, language);
  if (!summary) return std::nullopt;
  package.path = path;
  package.size = summary->treeSize;
  package.title = summary->title ? std::move(*summary->title) : FileNameTitle(path);
  return package;
}

unsigned PackageProblemStringId(PackageProblem problem) {
  switch (problem) {
    case PackageProblem::kUnreadable:
      return 1629;
    case PackageProblem::kNotPackage:
      return 1630;
    case PackageProblem::kHeaderDamaged:
      return 1631;
    case PackageProblem::kCut:
      return 1632;
    case PackageProblem::kArchiveDamaged:
      return 1633;
  }
  return 1629;
}

const char* PackageProblemEnglish(PackageProblem problem) {
  switch (problem) {
    case PackageProblem::kUnreadable:
      return "the file cannot be read";
    case PackageProblem::kNotPackage:
      return "the file is not an update package";
    case PackageProblem::kHeaderDamaged:
      return "the package header is damaged";
    case PackageProblem::kCut:
      return "the archive is cut";
    case PackageProblem::kArchiveDamaged:
      return "the archive is damaged";
  }
  return "the file cannot be read";
}

PackageProblem DiagnosePackageFile(const std::filesystem::path& path) {
  UniqueFd fd = OpenRegularFile(path);
  struct stat status {};
  if (!fd.valid() || fstat(fd.get(), &status) != 0) return PackageProblem::kUnreadable;
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  uint8_t fixed[kPackageFixedSize] = {};
  const size_t head = static_cast<size_t>(std::min<uint64_t>(size, sizeof fixed));
  if (!install_detail::PreadFull(fd.get(), fixed, head, 0)) return PackageProblem::kUnreadable;
  if (head < 2 || fixed[0] != 'Q' || fixed[1] != 'K') return PackageProblem::kNotPackage;
  if (size < kPackageFixedSize) return PackageProblem::kCut;
  std::string infoText;
  if (!ReadPackageHeader(path, infoText)) {
    const uint32_t dataLength = static_cast<uint32_t>(fixed[48]) | (uint32_t{fixed[49]} << 8) |
                                (uint32_t{fixed[50]} << 16) | (uint32_t{fixed[51]} << 24);
    // Data block, checksum and spare byte.
    if (size < kPackageFixedSize + uint64_t{dataLength} + 2) return PackageProblem::kCut;
    return PackageProblem::kHeaderDamaged;
  }
  // The archive's end record lies in its last 64 KiB + 22 bytes; without it
  // the file stopped short, with it the directory itself is broken.
  const uint64_t tail = std::min<uint64_t>(size, 65535 + 22);
  std::string bytes(static_cast<size_t>(tail), '\0');
  if (!install_detail::PreadFull(fd.get(), bytes.data(), bytes.size(), size - tail)) {
    return PackageProblem::kUnreadable;
  }
  if (bytes.find(std::string_view("PK\x05\x06", 4)) == std::string::npos) {
    return PackageProblem::kCut;
  }
  return PackageProblem::kArchiveDamaged;
}

bool LocalPackageSource::ScanPackageFolder(const std::filesystem::path& folder,
                                           uint16_t systemLanguageId) {
  localPackages.clear();
  unusableFiles.clear();
  try {
    return Scan(folder, systemLanguageId);
  } catch (const std::bad_alloc&) {
    localPackages.clear();
    unusableFiles.clear();
    return false;
  }
}

bool LocalPackageSource::Scan(const std::filesystem::path& folder, uint16_t systemLanguageId) {
  bool matched = false;
  const ScanLanguage language = ScanLanguageFor(systemLanguageId);
  for (const DirEntry& entry : ListDirectory(folder)) {
    if (!MatchesPattern(entry.name, "*.zip")) continue;
    matched = true;
    const std::filesystem::path path = folder / entry.name;
    if (entry.isDirectory) continue;
    if (!entry.isRegular) {
      // A link to a package file counts; a link to a folder does not.
      std::error_code ec;
      if (!std::filesystem::is_regular_file(path, ec)) continue;
    }
    if (std::optional<LocalPackage> package = ReadLocalPackage(path, language)) {
      localPackages.push_back(std::move(*package));
    } else {
      unusableFiles.push_back({path, DiagnosePackageFile(path)});
    }
  }
  std::sort(unusableFiles.begin(), unusableFiles.end(),
            [](const UnusableFile& a, const UnusableFile& b) { return a.path < b.path; });
  // Titles compare as UTF-16 code units; the file name breaks ties so the
  // list does not depend on the listing order.
  std::vector<std::pair<std::u16string, size_t>> keys;
  keys.reserve(localPackages.size());
  for (size_t i = 0; i < localPackages.size(); ++i) {
    keys.emplace_back(Utf8ToUtf16(localPackages[i].title), i);
  }
  std::sort(keys.begin(), keys.end(), [this](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return localPackages[a.second].path < localPackages[b.second].path;
  });
  std::vector<LocalPackage> sorted;
  sorted.reserve(localPackages.size());
  for (const auto& key : keys) sorted.push_back(std::move(localPackages[key.second]));
  localPackages = std::move(sorted);
  return matched;
}

}  // namespace zantor
