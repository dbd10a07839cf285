#include "support/mount.h"

#include <errno.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace zantor::test {

namespace {

// Reads errno, so it has to follow the failing system call directly.
std::string Failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// Mount points of this namespace below `folder`, deepest first, from
// /proc/self/mountinfo (field 5, with the kernel's octal escapes undone).
std::vector<std::string> MountsBelow(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  const std::string prefix = folder.string() + "/";
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    std::string unescaped;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        unescaped += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        unescaped += point[i];
      }
    }
    if (unescaped.rfind(prefix, 0) == 0) found.push_back(unescaped);
  }
  std::sort(found.begin(), found.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return found;
}

}  // namespace

bool IsMountPoint(const std::filesystem::path& folder) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  // The spaces make a whole field match: "/tmp/a" is not found in a line that holds "/tmp/ab".
  const std::string target = " " + folder.string() + " ";
  while (std::getline(in, line)) {
    // Field 5 is the mount point; temporary folders hold no characters that
    // mountinfo escapes.
    if (line.find(target) != std::string::npos) return true;
  }
  return false;
}

bool EnterPrivateMountNamespace(std::string* error) {
  static const std::string failure = [] {
    if (::unshare(CLONE_NEWNS) != 0) return Failure("unshare(CLONE_NEWNS)");
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return Failure("making / private");
    }
    // The copies of other tests' media came along. When a neighbour removes
    // the folder one is mounted on, the kernel detaches it in every
    // namespace, which would look like a change of our table: drop them.
    // This process has mounted nothing yet, so none of them is ours.
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (!ec) {
      for (const std::string& point : MountsBelow(temp)) ::umount2(point.c_str(), MNT_DETACH);
    }
    return std::string();
  }();
  if (error != nullptr) *error = failure;
  return failure.empty();
}

Mount::Mount(std::filesystem::path target, bool mounted, std::string error)
    : target_(std::move(target)), mounted_(mounted), error_(std::move(error)) {}

Mount::Mount(Mount&& other) noexcept
    : target_(std::move(other.target_)),
      mounted_(std::exchange(other.mounted_, false)),
      error_(std::move(other.error_)) {}

Mount::~Mount() { Unmount(); }

Mount Mount::Bind(const std::filesystem::path& source, const std::filesystem::path& target) {
  bool ok = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  return Mount(target, ok, ok ? "" : Failure("bind mount on " + target.string()));
}

Mount Mount::Tmpfs(const std::filesystem::path& target) {
  bool ok = ::mount("zantor-test", target.c_str(), "tmpfs", 0, "size=1m") == 0;
  return Mount(target, ok, ok ? "" : Failure("tmpfs mount on " + target.string()));
}

bool Mount::Unmount() {
  if (!mounted_) return false;
  // MNT_DETACH works even while files on the mount are in use. On failure mounted_ stays true, so
  // the destructor tries again.
  if (::umount2(target_.c_str(), MNT_DETACH) != 0) {
    error_ = Failure("unmounting " + target_.string());
    return false;
  }
  mounted_ = false;
  return true;
}

}  // namespace zantor::test
