#include "support/flip_medium.h"

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/exfat_medium.h"
#include "support/mount.h"

namespace zantor::test {

FlipMedium::FlipMedium(const FlipOptions& options)
    : backing_(options.backing.empty() ? dir_.path() / "backing" : options.backing),
      mountPoint_(options.mountPoint.empty() ? dir_.path() / "mnt" : options.mountPoint),
      log_(dir_.path() / "flipped.log") {
  const std::string program = std::string(ZANTOR_BIN_DIR) + "/updatezantor-flipfs";
  if (::access(program.c_str(), X_OK) != 0) {
    reason_ = "updatezantor-flipfs was not built (libfuse3-dev is missing)";
    return;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    reason_ = "no usable /dev/fuse";
    return;
  }
  std::error_code ec;
  std::filesystem::create_directory(backing_, ec);
  std::filesystem::create_directory(mountPoint_, ec);
  std::vector<std::string> argv = {program, backing_.string(), mountPoint_.string(), "--log",
                                   log_.string()};
  if (!options.pattern.empty()) {
    argv.insert(argv.end(),
                {"--pattern", options.pattern, "--offset", std::to_string(options.offset)});
  }
  if (options.afterBytes) argv.insert(argv.end(), {"--after", std::to_string(*options.afterBytes)});
  if (options.writeRate) {
    argv.insert(argv.end(), {"--write-rate", std::to_string(*options.writeRate)});
  }
  // The program returns once the file system is mounted and served.
  if (RunProgram(argv) != 0 || !IsMountPoint(mountPoint_)) {
    reason_ = "updatezantor-flipfs could not mount";
    return;
  }
  mounted_ = true;
}

std::vector<std::string> FlipMedium::Flipped() const {
  std::vector<std::string> paths;
  // The log appears with the first flip; until then the open fails and the list is empty.
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) paths.push_back(line);
  return paths;
}

bool FlipMedium::Unmount() {
  for (int attempt = 0; attempt < 10 && mounted_; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
    // The direct call needs privileges; fusermount3 can also unmount for an ordinary user.
    if (::umount2(mountPoint_.c_str(), 0) != 0)
      RunProgram({"fusermount3", "-u", mountPoint_.string()});
    mounted_ = IsMountPoint(mountPoint_);
  }
  // Never leave a mount inside a folder that is about to be removed.
  if (mounted_) {
    ::umount2(mountPoint_.c_str(), MNT_DETACH);
    mounted_ = IsMountPoint(mountPoint_);
  }
  return !mounted_;
}

FlipMedium::~FlipMedium() { Unmount(); }

}  // namespace zantor::test
