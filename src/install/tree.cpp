// Folder-tree helpers of the installer: search and size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "install/file_io.h"
#include "install/installer.h"
#include "platform/codepage.h"
#include "platform/directory.h"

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

uint64_t SizeBelow(const std::filesystem::path& folder, uint64_t unit) {
  uint64_t total = 0;
  UniqueFd dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return 0;
  for (const DirEntry& entry : ListDirectory(folder)) {
    if (entry.isDirectory) {
      total += SizeBelow(folder / entry.name, unit) + (unit > 1 ? unit : 0);
    } else if (entry.isRegular) {
      struct stat st {};
      if (::fstatat(dirFd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        total += RoundUp(static_cast<uint64_t>(st.st_size), unit);
      }
    }
  }
  return total;
}

}  // namespace

uint64_t TreeSize(const std::filesystem::path& folder) { return SizeBelow(folder, 1); }

uint64_t TreeSizeOnVolume(const std::filesystem::path& folder, uint64_t unit) {
  return SizeBelow(folder, std::max<uint64_t>(unit, 1));
}

}  // namespace zantor
