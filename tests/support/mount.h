// Real mounts for tests that watch the mount table (they need root).
//
//   std::string why;
//   if (!EnterPrivateMountNamespace(&why)) GTEST_SKIP() << why;
//   Mount card = Mount::Bind(medium.root(), mediaFolder);
//   ASSERT_TRUE(card.mounted()) << card.error();
//   card.Unmount();
#pragma once

#include <filesystem>
#include <string>

namespace zantor::test {

// Moves this process (and the children it starts later) into a mount
// namespace of its own whose mounts do not propagate either way, so mounts
// made elsewhere on the machine do not count as changes here and ours are
// not seen outside. Once per process; later calls only report the result.
bool EnterPrivateMountNamespace(std::string* error);

// True when `folder` is a mount point in this process's mount table.
bool IsMountPoint(const std::filesystem::path& folder);

class Mount {
 public:
  // `source` mounted onto `target` as a bind mount.
  static Mount Bind(const std::filesystem::path& source, const std::filesystem::path& target);
  // An empty 1 MB tmpfs on `target`.
  static Mount Tmpfs(const std::filesystem::path& target);

  Mount(Mount&& other) noexcept;
  Mount& operator=(Mount&&) = delete;
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  ~Mount();

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Detaches the mount; true when it was mounted and is gone now.
  bool Unmount();

 private:
  Mount(std::filesystem::path target, bool mounted, std::string error);

  std::filesystem::path target_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace zantor::test
