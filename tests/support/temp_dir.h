// A fresh private folder below the temporary folder, removed with its content.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zantor::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder as a string ending in "/".
  std::string str() const { return path_.string() + "/"; }

 private:
  std::filesystem::path path_;
};

// Points TMPDIR at `folder` while it lives (so a test sees every staging
// folder the installer makes and leaves), then restores it.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::filesystem::path& folder);
  ~ScopedTmpdir();
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::optional<std::string> old_;
};

// Writes `content` to `path`, creating parent folders.
void WriteFile(const std::filesystem::path& path, std::string_view content);
std::string ReadFile(const std::filesystem::path& path);
// True when some regular file below `folder` contains `needle` (secrets left in the clear).
bool AnyFileBelowContains(const std::filesystem::path& folder, const std::string& needle);

}  // namespace zantor::test
