// Folder-tree helpers of the installer: search and size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "install/copy_tree.h"
#include "install/file_io.h"
#include "install/installer.h"
#include "platform/codepage.h"
#include "platform/directory.h"
#include "platform/volume.h"

namespace zantor {

using install_detail::UniqueFd;

bool FindFileInTree(const std::filesystem::path& folder, std::string_view name,
                    std::filesystem::path& out) {
  for (const DirEntry& entry : ListDirectory(folder)) {
    if (entry.name.empty() || entry.name.front() == '.') continue;
    if (entry.isDirectory) {
      if (FindFileInTree(folder / entry.name, name, out)) return true;
    } else if (entry.isRegular && EqualsNoCase(entry.name, name)) {
      out = folder / entry.name;
      return true;
    }
  }
  return false;
}

namespace {

uint64_t RoundUp(uint64_t size, uint64_t unit) {
  return unit <= 1 ? size : (size + unit - 1) / unit * unit;
}

// The name the copy gives a file while it replaces one: a folder may hold
// it beside its other entries.
size_t CopyTemporaryNameLength() {
  static const size_t length = CopyTemporaryName(99).size();
  return length;
}

// Bytes of folder entries that name `units` UTF-16 code units.
uint64_t EntryBytes(VolumeFormat format, size_t units) {
  switch (format) {
    case VolumeFormat::kFat:
      // The short entry, and the long name in pieces of 13 characters
      // (counted always: a name that fits 8.3 may still need its case kept).
      return 32 * (1 + (units + 12) / 13);
    case VolumeFormat::kExfat:
      // File and stream entries, then the name in pieces of 15 characters.
      return 32 * (2 + (units + 14) / 15);
    case VolumeFormat::kOther:
      // An ext4-like entry: 8 bytes and the name, in pieces of 4.
      return 8 + (units + 3) / 4 * 4;
  }
  return 0;
}

uint64_t FolderEntryBytes(VolumeFormat format) {
  // "." and ".."; exFAT keeps none.
  switch (format) {
    case VolumeFormat::kFat:
      return 64;
    case VolumeFormat::kExfat:
      return 0;
    case VolumeFormat::kOther:
      return 24;
  }
  return 0;
}

uint64_t SizeBelow(const std::filesystem::path& folder, const VolumeSpace& volume, bool counted) {
  const uint64_t unit = volume.clusterBytes;
  uint64_t total = 0;
  uint64_t entries =
      FolderEntryBytes(volume.format) + EntryBytes(volume.format, CopyTemporaryNameLength());
  UniqueFd dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return 0;
  for (const DirEntry& entry : ListDirectory(folder)) {
    if (!entry.isDirectory && !entry.isRegular) continue;
    entries += EntryBytes(volume.format, Utf8ToUtf16(entry.name).size());
    if (entry.isDirectory) {
      total += SizeBelow(folder / entry.name, volume, counted);
    } else {
      struct stat st {};
      if (::fstatat(dirFd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        total += RoundUp(static_cast<uint64_t>(st.st_size), unit);
      }
    }
  }
  // A folder takes whole clusters for its entries, one at least.
  if (counted) total += std::max(RoundUp(entries, unit), unit);
  return total;
}

}  // namespace

uint64_t FilesSizeOnVolume(const std::vector<ArchiveFile>& files, const VolumeSpace& volume) {
  const uint64_t unit = std::max<uint64_t>(volume.clusterBytes, 1);
  const uint64_t own =
      FolderEntryBytes(volume.format) + EntryBytes(volume.format, CopyTemporaryNameLength());
  std::unordered_map<std::string, uint64_t> entries{{"", own}};  // by folder
  uint64_t total = 0;
  const auto entry = [&](const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto [it, fresh] = entries.try_emplace(parent, own);
    it->second += EntryBytes(volume.format, Utf8ToUtf16(name).size());
    return std::pair(parent, fresh);
  };
  for (const ArchiveFile& file : files) {
    total += RoundUp(file.size, unit);
    auto [folder, fresh] = entry(file.path);
    // A folder met for the first time is an entry of its own parent.
    while (fresh && !folder.empty()) std::tie(folder, fresh) = entry(folder);
  }
  if (unit > 1) {
    for (const auto& [folder, bytes] : entries) total += std::max(RoundUp(bytes, unit), unit);
  }
  return total;
}

uint64_t TreeSize(const std::filesystem::path& folder) {
  return SizeBelow(folder, VolumeSpace{}, false);
}

uint64_t TreeSizeOnVolume(const std::filesystem::path& folder, const VolumeSpace& volume) {
  VolumeSpace layout = volume;
  layout.clusterBytes = std::max<uint64_t>(layout.clusterBytes, 1);
  return SizeBelow(folder, layout, layout.clusterBytes > 1);
}

}  // namespace zantor
