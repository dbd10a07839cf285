#include "support/exfat_medium.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/mount.h"

extern char** environ;

namespace zantor::test {

namespace {

// A file of /proc, or "" when it cannot be read: a process may end while it
// is read (the read then fails with ESRCH, which a stream turns into a throw).
std::string ProcText(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

bool FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, std::string* out) {
  if (argv.empty()) return -1;
  int pipeFds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 puts on descriptor
  // 1 does not carry the flag and stays open.
  if (out && pipe2(pipeFds, O_CLOEXEC) != 0) return -1;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (out) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // exfat-fuse and umount live in sbin, which a test runner's PATH may lack.
  std::string path = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).substr(0, 5) != "PATH=") env.push_back(*e);
  }
  env.push_back(path.data());
  env.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (out) {
    // The parent has to close its own write end, or the read below would never see the end of the
    // output.
    close(pipeFds[1]);
    if (rc == 0) {
      char buffer[4096];
      ssize_t n;
      // Reads to the end before waiting for the child: one that fills the pipe would block and
      // never exit. An interrupted read is tried again.
      while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) out->append(buffer, static_cast<size_t>(n));
      }
    }
    close(pipeFds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit status and gives -1, the same as one that never started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ExfatMedium::ExfatMedium(uint64_t sizeBytes, std::string label) {
  if (geteuid() != 0) {
    Fail("needs root to attach a loop device");
    return;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    Fail("no usable /dev/fuse");
    return;
  }
  if (access("/dev/loop-control", R_OK | W_OK) != 0) {
    Fail("no usable /dev/loop-control");
    return;
  }
  for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "umount"}) {
    if (!FindProgram(tool)) {
      Fail(std::string(tool) + " is not installed (scripts/bootstrap installs it)");
      return;
    }
  }

  // The checks above return before image_ is set, and Remount refuses to work while it is empty.
  image_ = dir_.path() / "card.img";
  mountPoint_ = dir_.path() / "mnt";
  std::error_code ec;
  std::filesystem::create_directory(mountPoint_, ec);
  if (ec) {
    Fail("cannot create the mount point");
    return;
  }
  {
    int fd = open(image_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(sizeBytes)) != 0) {
      if (fd >= 0) close(fd);
      Fail("cannot create the image file");
      return;
    }
    close(fd);
  }
  if (RunProgram({"mkfs.exfat", "-L", label, image_.string()}) != 0) {
    Fail("mkfs.exfat failed");
    return;
  }
  Mount();
}

bool ExfatMedium::Mount(bool readOnly) {
  std::string device;
  if (RunProgram({"losetup", "-f", "--show", image_.string()}, &device) != 0) {
    return Fail("losetup could not attach a loop device");
  }
  while (!device.empty() && (device.back() == '\n' || device.back() == '\r')) device.pop_back();
  if (device.empty()) {
    return Fail("losetup named no loop device");
  }
  loopDevice_ = device;
  std::vector<std::string> mount = {"mount.exfat-fuse", loopDevice_, mountPoint_.string()};
  // Options go right after the program name, giving: mount.exfat-fuse -o ro DEVICE FOLDER.
  if (readOnly) mount.insert(mount.begin() + 1, {"-o", "ro"});
  // A zero exit status is not enough; the folder must really be a mount point. On failure the
  // device is detached and its name cleared, so that Unmount finds nothing left to undo.
  if (RunProgram(mount) != 0 || !IsMountPoint(mountPoint_)) {
    RunProgram({"losetup", "-d", loopDevice_});
    loopDevice_.clear();
    return Fail("mount.exfat-fuse failed");
  }
  mounted_ = true;
  return true;
}

// Returns false so that Mount can record the reason and return in one statement.
bool ExfatMedium::Fail(std::string reason) {
  reason_ = std::move(reason);
  mounted_ = false;
  return false;
}

bool ExfatMedium::Unmount() {
  if (mounted_) {
    // This medium's writes only: sync() would wait on every FUSE medium of
    // the machine, one whose daemon another test stopped too.
    const int fd = open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      syncfs(fd);
      close(fd);
    }
    bool gone = false;
    for (int attempt = 0; attempt < 10 && !gone; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
      RunProgram({"umount", mountPoint_.string()});
      if (IsMountPoint(mountPoint_)) RunProgram({"fusermount", "-u", mountPoint_.string()});
      gone = !IsMountPoint(mountPoint_);
    }
    // Never leave a mount behind inside a folder that is about to be removed.
    if (!gone) {
      RunProgram({"umount", "-l", mountPoint_.string()});
      gone = !IsMountPoint(mountPoint_);
    }
    mounted_ = !gone;
  }
  if (!mounted_ && !loopDevice_.empty()) {
    // The FUSE daemon may hold the device a moment after the unmount.
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (RunProgram({"losetup", "-d", loopDevice_}) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    loopDevice_.clear();
  }
  return !mounted_;
}

bool ExfatMedium::Remount() {
  if (image_.empty() || !Unmount()) return false;
  return Mount();
}

bool ExfatMedium::RemountReadOnly() {
  if (image_.empty() || !Unmount()) return false;
  return Mount(true);
}

std::vector<pid_t> ExfatMedium::DaemonPids() const {
  std::vector<pid_t> pids;
  if (mountPoint_.empty()) return pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = ProcText(entry.path() / "cmdline");
    // The daemon keeps the argv it was started with: the device and the mount point.
    std::vector<std::string> args;
    for (size_t start = 0; start < cmdline.size();) {
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      args.push_back(cmdline.substr(start, end - start));
      start = end + 1;
    }
    if (args.empty() || args[0].find("exfat") == std::string::npos) continue;
    for (const std::string& arg : args) {
      if (arg == mountPoint_.string()) pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return pids;
}

bool ExfatMedium::KillDaemon() {
  const std::vector<pid_t> pids = DaemonPids();
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  // Gone, or a zombie that nobody reaps: either way it serves nothing more.
  for (pid_t pid : pids) {
    // Waits at most 500 times 10 ms, about 5 seconds, for each process.
    for (int attempt = 0; attempt < 500; ++attempt) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      std::getline(stat, text);
      // The process name stands in parentheses and may itself contain spaces or parentheses, so
      // the search is for the last one. The state letter follows it after one space.
      const size_t paren = text.rfind(')');
      if (!stat || paren == std::string::npos || text.substr(paren + 2, 1) == "Z") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return !pids.empty();
}

ExfatMedium::~ExfatMedium() { Unmount(); }

PausedMedium::PausedMedium(const ExfatMedium& card) {
  for (const pid_t pid : card.DaemonPids()) pids_.push_back(pid);
  if (pids_.empty()) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    pids_.clear();
    return;
  }
  const pid_t watchman = ::fork();
  if (watchman == 0) {
    // Only async-signal-safe calls: the test program has threads. Every
    // other descriptor goes, or another watchman's pipe would stay open here.
    ::dup2(ends[0], 3);
    ::close_range(4, ~0U, 0);
    char byte;
    while (::read(3, &byte, 1) < 0 && errno == EINTR) {
    }
    for (int pid : pids_) ::kill(pid, SIGCONT);
    ::_exit(0);
  }
  ::close(ends[0]);
  if (watchman < 0) {
    ::close(ends[1]);
    pids_.clear();
    return;
  }
  watchmanPipe_ = ends[1];
  watchman_ = watchman;
  for (int pid : pids_) ::kill(pid, SIGSTOP);
}

void PausedMedium::Resume() {
  for (int pid : pids_) ::kill(pid, SIGCONT);
  pids_.clear();
  if (watchmanPipe_ >= 0) ::close(watchmanPipe_);
  watchmanPipe_ = -1;
  if (watchman_ > 0) ::waitpid(watchman_, nullptr, 0);
  watchman_ = -1;
}

}  // namespace zantor::test
