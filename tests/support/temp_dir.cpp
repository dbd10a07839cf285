/*
 * Gives tests private folders that vanish with their owner, a temporary change of TMPDIR, and
 * whole-file reads and writes. The two classes meet in the environment: temp_directory_path reads
 * TMPDIR, so a TempDir made while a ScopedTmpdir lives lands in the folder that one names.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zantor::test {

ScopedTmpdir::ScopedTmpdir(const std::filesystem::path& folder) {
  // The value is copied before setenv, which may invalidate getenv's pointer. An unset TMPDIR
  // leaves old_ without a value, and the destructor then unsets the variable instead of setting it
  // to an empty one.
  if (const char* old = ::getenv("TMPDIR")) old_ = old;
  ::setenv("TMPDIR", folder.c_str(), 1);
}

ScopedTmpdir::~ScopedTmpdir() {
  if (old_) {
    ::setenv("TMPDIR", old_->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zantor-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only files behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool AnyFileBelowContains(const std::filesystem::path& folder, const std::string& needle) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Folders and special files are skipped. Each regular file is read whole, so a needle that
    // spans lines is found too.
    if (!it->is_regular_file(ec)) continue;
    if (ReadFile(it->path()).find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace zantor::test
