// Finding removable media: mounts whose block device is removable (or sits on
// a USB or MMC bus), then the folders named in UPDATEZANTOR_MEDIA.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zantor {

// Mount points of removable block devices listed in `mountinfoPath`, judged by
// the sysfs tree at `sysfsRoot` (normally "/sys"). Each ends in "/", in
// descending order of path. Unreadable or malformed entries are skipped.
// Loop devices, optical drives and RAM disks never count, whatever their flag.
std::vector<std::string> ScanRemovableMounts(const std::string& mountinfoPath,
                                             const std::string& sysfsRoot);

// Undoes the octal escapes (\040 and friends) of a mountinfo field.
std::string UnescapeMountField(std::string_view field);

// The type and source of a mounted file system.
struct MountSource {
  std::string type;    // "vfat", "exfat", "fuseblk", "fuse.fusefat", ...
  std::string source;  // the device, or what a FUSE driver calls itself
};

// The entry of `mountinfoPath` whose device number ("major:minor") is `dev`.
std::optional<MountSource> MountOfDevice(dev_t dev,
                                         const std::string& mountinfoPath = "/proc/self/mountinfo");

// Colon-separated folders, each made absolute and ending in "/"; empty items dropped.
std::vector<std::string> ParseMediaVariable(std::string_view value);

// The detected mounts followed by UPDATEZANTOR_MEDIA, without repeats.
std::vector<std::string> ListMediaRoots();

}  // namespace zantor
