/*
 * Checks which mounts count as removable media, how escaped mount paths are decoded and how a
 * colon-separated variable adds folders. The scan tests write a mountinfo file and a sysfs tree
 * into a temporary folder and pass both paths in, so the devices of the machine play no part. A
 * mount source such as /dev/sdb1 is matched to its device by name, so the names given to the fake
 * sysfs and to Line must agree. The last test calls ListMediaRoots, which takes no paths, and so
 * has to change the process environment for a moment.
 */
#include "platform/media_scan.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteFile;

// A fake sysfs: devices/... folders with "removable" and "partition" files and
// class/block/<name> links into them, as the kernel lays them out.
class FakeSysfs {
 public:
  explicit FakeSysfs(const fs::path& root) : root_(root) {}

  // A disk below `busPath` (relative to devices/) with its removable flag.
  fs::path AddDisk(const std::string& busPath, const std::string& disk, const char* removable) {
    const fs::path folder = root_ / "devices" / busPath / "block" / disk;
    fs::create_directories(folder);
    // Passing null leaves the attribute out, which lets a test put something else in its place.
    if (removable != nullptr) WriteFile(folder / "removable", std::string(removable) + "\n");
    Link(disk, folder);
    return folder;
  }
  // The partition lies inside the folder of its disk and has no removable file of its own, so the
  // flag has to be looked up on the disk.
  void AddPartition(const fs::path& diskFolder, const std::string& name) {
    const fs::path folder = diskFolder / name;
    WriteFile(folder / "partition", "1\n");
    Link(name, folder);
  }
  void Link(const std::string& name, const fs::path& target) {
    fs::create_directories(root_ / "class/block");
    // The link text is relative to class/block, as in ../../devices/..., so it resolves from the
    // folder that holds the link wherever the temporary folder is.
    fs::create_symlink(fs::relative(target, root_ / "class/block"), root_ / "class/block" / name);
  }
  std::string str() const { return root_.string(); }

 private:
  fs::path root_;
};

// Builds one mountinfo line. The optional fields before the lone dash may be absent or several, as
// in "shared:5 master:2", so type and source can be found only by searching for the dash. The
// device number is 8:17 in each line built here and cannot tell the devices apart.
std::string Line(const std::string& mountPoint, const std::string& source,
                 const std::string& fstype = "vfat", const std::string& optional = "") {
  return "36 25 8:17 / " + mountPoint + " rw,nosuid,nodev " + optional +
         (optional.empty() ? "" : " ") + "- " + fstype + " " + source + " rw,uid=1000\n";
}

TEST(MediaScan, FindsRemovableMountsOnly) {
  TempDir dir;
  FakeSysfs sysfs(dir.path() / "sys");
  // A USB stick reporting removable 0: its bus makes it removable.
  auto usb = sysfs.AddDisk("pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0",
                           "sdb", "0");
  sysfs.AddPartition(usb, "sdb1");
  // An internal SD reader on the MMC bus, also removable 0.
  auto mmc = sysfs.AddDisk("platform/soc/mmc_host/mmc0/mmc0:aaaa", "mmcblk0", "0");
  sysfs.AddPartition(mmc, "mmcblk0p1");
  // A card reader that sets the kernel flag, on a plain PCI path.
  auto flagged =
      sysfs.AddDisk("pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0", "sdc", "1");
  sysfs.AddPartition(flagged, "sdc1");
  // A whole disk without partitions.
  sysfs.AddDisk("pci0000:00/0000:00:1f.2/ata4/host3/target3:0:0/3:0:0:0", "sdd", "1");
  // The internal disk.
  auto internal =
      sysfs.AddDisk("pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0", "sda", "0");
  sysfs.AddPartition(internal, "sda1");
  sysfs.AddPartition(internal, "sda2");
  // A loop device that claims to be removable, and an optical drive.
  sysfs.AddDisk("virtual", "loop0", "1");
  // Both loop0 and sr0 report removable 1 and are mounted below, yet neither may be listed, so the
  // flag alone does not decide.
  sysfs.AddDisk("pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0", "sr0", "1");

  const fs::path mountinfo = dir.path() / "mountinfo";
  WriteFile(mountinfo, "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n" +
                           Line("/home", "/dev/sda2", "ext4") +
                           Line("/media/anna/CARD\\040ONE", "/dev/sdb1", "vfat", "shared:300") +
                           Line("/run/media/mmc", "/dev/mmcblk0p1", "exfat") +
                           Line("/mnt/flagged", "/dev/sdc1", "fuseblk", "shared:5 master:2") +
                           Line("/mnt/whole", "/dev/sdd") + Line("/mnt/image", "/dev/loop0") +
                           Line("/mnt/cdrom", "/dev/sr0", "iso9660") +
                           Line("/proc", "proc", "proc") + Line("/mnt/tmp", "tmpfs", "tmpfs"));

  // The result is in descending order of path, not in the order of the table. Each path ends in a
  // slash, and \040 has become a space.
  EXPECT_EQ(ScanRemovableMounts(mountinfo.string(), sysfs.str()),
            (std::vector<std::string>{"/run/media/mmc/", "/mnt/whole/", "/mnt/flagged/",
                                      "/media/anna/CARD ONE/"}));
}

TEST(MediaScan, BrokenEntriesAreSkipped) {
  TempDir dir;
  FakeSysfs sysfs(dir.path() / "sys");
  auto usb = sysfs.AddDisk("pci0000:00/usb1/1-1/host7", "sdb", "0");
  sysfs.AddPartition(usb, "sdb1");
  // A disk whose removable attribute cannot be read (a folder in its place).
  auto odd = sysfs.AddDisk("pci0000:00/0000:00:1f.2/ata5/host4", "sde", nullptr);
  fs::create_directories(odd / "removable");
  // A class link that points nowhere.
  fs::create_directories(dir.path() / "sys/class/block");
  fs::create_symlink("../../devices/gone/block/sdf", dir.path() / "sys/class/block/sdf");

  const fs::path mountinfo = dir.path() / "mountinfo";
  // Only the two /mnt/usb lines are complete, have an absolute path and lead to a removable
  // device. They name the same mount, so one entry is left. The line with relative/mount shows
  // that a good device is not enough, and the one with /mnt/short has a type but no source.
  WriteFile(mountinfo, "garbage\n\n" + Line("/mnt/odd", "/dev/sde") +
                           Line("/mnt/gone", "/dev/sdf") + Line("/mnt/unknown", "/dev/sdz") +
                           "36 25 8:17 / /mnt/no-separator rw vfat /dev/sdb1 rw\n"
                           "36 25 8:17 / /mnt/short rw - vfat\n"
                           "- - - - - - - -\n" +
                           Line("relative/mount", "/dev/sdb1") + Line("/mnt/usb", "/dev/sdb1") +
                           Line("/mnt/usb", "/dev/sdb1"));
  EXPECT_EQ(ScanRemovableMounts(mountinfo.string(), sysfs.str()),
            (std::vector<std::string>{"/mnt/usb/"}));
}

TEST(MediaScan, MissingFilesGiveNothing) {
  TempDir dir;
  EXPECT_TRUE(ScanRemovableMounts((dir.path() / "none").string(), dir.str()).empty());
  // This line is well formed, so the empty result of the second call comes from the missing sysfs
  // tree and not from the table.
  WriteFile(dir.path() / "mountinfo", Line("/mnt/usb", "/dev/sdb1"));
  EXPECT_TRUE(
      ScanRemovableMounts((dir.path() / "mountinfo").string(), (dir.path() / "nosys").string())
          .empty());
}

// An escape is a backslash with three octal digits that fit in one byte. "\040" is 32, a space,
// while "\04" is too short and "\777" would be 511, so both stay as they are. Escapes yield bytes,
// not characters: "\303\244" gives the two bytes of one UTF-8 letter.
TEST(MediaScan, UnescapesMountFields) {
  EXPECT_EQ(UnescapeMountField("/media/a\\040b"), "/media/a b");
  EXPECT_EQ(UnescapeMountField("\\011tab\\012nl\\134bs"), "\ttab\nnl\\bs");
  EXPECT_EQ(UnescapeMountField("/x/\\303\\244"), "/x/\xC3\xA4");
  // Not an escape: left as it is.
  EXPECT_EQ(UnescapeMountField("a\\04"), "a\\04");
  EXPECT_EQ(UnescapeMountField("a\\0x9b"), "a\\0x9b");
  EXPECT_EQ(UnescapeMountField("a\\"), "a\\");
  EXPECT_EQ(UnescapeMountField("\\777"), "\\777");
}

// Empty entries are dropped and relative ones are resolved against the current folder. Each result
// ends in exactly one slash, so "/" does not turn into "//".
TEST(MediaScan, ParsesMediaVariable) {
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(ParseMediaVariable("/media/card::rel/img:/mnt/x/:"),
            (std::vector<std::string>{"/media/card/", cwd + "/rel/img/", "/mnt/x/"}));
  EXPECT_EQ(ParseMediaVariable(""), std::vector<std::string>{});
  EXPECT_EQ(ParseMediaVariable(":::"), std::vector<std::string>{});
  EXPECT_EQ(ParseMediaVariable("/"), std::vector<std::string>{"/"});
}

TEST(MediaScan, ListMediaRootsAppendsVariableWithoutRepeats) {
  TempDir a;
  TempDir b;
  const char* old = ::getenv("UPDATEZANTOR_MEDIA");
  // The value is copied at once because a later setenv may invalidate the pointer from getenv.
  // After that, `old` only tells whether the variable was set at all.
  const std::string saved = old ? old : "";
  const std::string value = a.str() + ":" + b.path().string() + ":" + a.str();
  ::setenv("UPDATEZANTOR_MEDIA", value.c_str(), 1);
  // The variable is restored before the first assertion, since a failing ASSERT leaves the test at
  // once and would skip the clean-up.
  const std::vector<std::string> roots = ListMediaRoots();
  if (old) {
    ::setenv("UPDATEZANTOR_MEDIA", saved.c_str(), 1);
  } else {
    ::unsetenv("UPDATEZANTOR_MEDIA");
  }
  // Media really mounted on this machine may come first in the list, so the checks count from the
  // end. The size check also keeps the index size() - 2 from wrapping around.
  ASSERT_GE(roots.size(), 2u);
  EXPECT_EQ(roots[roots.size() - 2], a.str());
  EXPECT_EQ(roots.back(), b.str());
  EXPECT_EQ(std::count(roots.begin(), roots.end(), a.str()), 1);
}

}  // namespace
}  // namespace zantor
