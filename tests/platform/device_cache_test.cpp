#include "platform/device_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/exfat_medium.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

using test::ExfatMedium;
using test::TempDir;

// Sectors the loop device has read so far (/sys/block/loopN/stat, field 3).
uint64_t SectorsRead(const std::string& loopDevice) {
  const std::string name = std::filesystem::path(loopDevice).filename();
  std::ifstream in("/sys/block/" + name + "/stat");
  uint64_t ios = 0, merges = 0, sectors = 0;
  in >> ios >> merges >> sectors;
  return sectors;
}

// Writes `bytes` of noise to `path` and flushes them to the device.
void WriteFlushed(const std::filesystem::path& path, size_t bytes) {
  std::vector<char> data(bytes);
  std::mt19937 noise(7);
  for (char& c : data) c = static_cast<char>(noise());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::fsync(fd), 0);
  ASSERT_EQ(::syncfs(fd), 0);
  ::close(fd);
}

// Reads the file whole after dropping its own cached pages, as the read-back does.
void ReadFromDevice(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::vector<char> buffer(1 << 16);
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
}

TEST(DeviceCache, AFuseblkMediumIsReadFromItsDeviceOnceTheDeviceCacheIsDropped) {
  ExfatMedium card;
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  constexpr size_t kBytes = 8 << 20;
  const std::filesystem::path file = card.mountPoint() / "data.bin";
  WriteFlushed(file, kBytes);

  // Dropping only the file's pages: exfat-fuse answers from the loop
  // device's cache, and the device itself is hardly read.
  uint64_t before = SectorsRead(card.loopDevice());
  ReadFromDevice(file);
  const uint64_t fromCache = (SectorsRead(card.loopDevice()) - before) * 512;
  std::printf("read back with the file's pages dropped: %llu of %zu bytes from the device\n",
              static_cast<unsigned long long>(fromCache), kBytes);

  const DeviceCacheResult dropped = DropDeviceCache(card.mountPoint());
  EXPECT_EQ(dropped.outcome, DeviceCacheDrop::kDropped) << dropped.why;
  EXPECT_EQ(dropped.device, card.loopDevice());
  before = SectorsRead(card.loopDevice());
  ReadFromDevice(file);
  const uint64_t fromDevice = (SectorsRead(card.loopDevice()) - before) * 512;
  std::printf("read back with the device's pages dropped too: %llu of %zu bytes from the device\n",
              static_cast<unsigned long long>(fromDevice), kBytes);
  EXPECT_GE(fromDevice, kBytes) << "the check still read the computer's cache";
  EXPECT_LT(fromCache, kBytes / 2) << "the medium did not keep a device cache to begin with";
}

TEST(DeviceCache, AUserWhoCannotOpenTheDeviceIsTold) {
  ExfatMedium card;
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || ::geteuid() != 0) GTEST_SKIP() << "needs root and the user nobody";
  // The device node is root's alone, as a loop device is; the way to the
  // mount is open to everyone.
  ::chmod(card.loopDevice().c_str(), 0600);
  ::chmod(card.mountPoint().parent_path().c_str(), 0755);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Files are opened as an ordinary user without rights on the device node
    // (the FUSE mount still lets this process in: it checks the real user).
    ::setfsgid(nobody->pw_gid);
    ::setfsuid(nobody->pw_uid);
    const DeviceCacheResult result = DropDeviceCache(card.mountPoint());
    const std::string report = std::to_string(static_cast<int>(result.outcome)) + "|" + result.why;
    [[maybe_unused]] ssize_t written = ::write(pipeFds[1], report.data(), report.size());
    _exit(0);
  }
  ::close(pipeFds[1]);
  std::string report;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(report.substr(0, 2), std::to_string(static_cast<int>(DeviceCacheDrop::kImpossible)) + "|");
  EXPECT_NE(report.find(card.loopDevice() + ": Permission denied"), std::string::npos) << report;
}

// The mount table is read by device number; only fuseblk needs the device.
TEST(DeviceCache, OnlyAFuseblkMountNeedsItsDevice) {
  TempDir dir;
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  const std::string number = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  const auto table = [&](const std::string& type, const std::string& source) {
    const std::filesystem::path path = dir.path() / "mountinfo";
    std::ofstream(path) << "21 1 0:99 / /other rw - ext4 /dev/other rw\n"
                        << "22 1 " << number << " / /card\\040one rw shared:1 - " << type << " "
                        << source << " rw\n";
    return path.string();
  };
  EXPECT_EQ(DropDeviceCache(dir.path(), table("ext4", "/dev/sdz1")).outcome,
            DeviceCacheDrop::kNotNeeded);
  EXPECT_EQ(DropDeviceCache(dir.path(), table("fuse", "flipfs")).outcome,
            DeviceCacheDrop::kNotNeeded);
  const DeviceCacheResult missing =
      DropDeviceCache(dir.path(), table("fuseblk", "/nonexistent/dev\\040sdz1"));
  EXPECT_EQ(missing.outcome, DeviceCacheDrop::kImpossible);
  EXPECT_EQ(missing.device, "/nonexistent/dev sdz1");
  EXPECT_NE(missing.why.find("No such file or directory"), std::string::npos) << missing.why;
  const DeviceCacheResult notADevice = DropDeviceCache(dir.path(), table("fuseblk", "/dev/null"));
  EXPECT_EQ(notADevice.outcome, DeviceCacheDrop::kImpossible);
}

}  // namespace
}  // namespace zantor
