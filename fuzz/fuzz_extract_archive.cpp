// Archives inside packages come from downloads and from folders the user
// picks: whatever they hold, nothing may be written outside the target.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "install/installer.h"

namespace {

namespace fs = std::filesystem;

struct Work {
  fs::path folder = zantor::MakePrivateFolder("fuzz-extract");
  ~Work() { zantor::RemoveTree(folder); }
};

const fs::path& WorkFolder() {
  static const Work work;
  return work.folder;
}

// Only plain files and folders may appear below the target.
void CheckTree(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    fs::file_status st = it->symlink_status(ec);
    if (fs::is_directory(st)) {
      CheckTree(it->path());
    } else if (!fs::is_regular_file(st)) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& work = WorkFolder();
  if (work.empty()) return 0;
  fs::path input = work / "input.zip";
  fs::path target = work / "target";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::create_directory(target);
  zantor::ExtractStats stats;
  zantor::ExtractArchive(input, target, &stats);
  if (stats.written + stats.refused + stats.damaged != stats.entries) __builtin_trap();

  // The work folder holds exactly the input and the target.
  std::error_code ec;
  int count = 0;
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() != input && it->path() != target) __builtin_trap();
    ++count;
  }
  if (count != 2) __builtin_trap();
  CheckTree(target);
  zantor::RemoveTree(target);
  return 0;
}
