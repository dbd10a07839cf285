#include "platform/media_scan.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/program_paths.h"

namespace zantor {
namespace {

// realpath, or empty when the path does not resolve.
std::string RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result, which has to be freed once it is copied.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string out(real);
  ::free(real);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The first line of a small sysfs attribute, or empty.
std::string ReadAttribute(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return line;
}

// Runs of spaces count as one separator, so no field is empty. The fields are views into the line
// and are valid only while it is unchanged.
std::vector<std::string_view> SplitSpaces(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t start = line.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(start, end - start));
    pos = end;
  }
  return fields;
}

// Block devices that never hold a card even when the kernel calls them
// removable: loop devices (images), optical drives, RAM disks.
bool IsExcludedDevice(std::string_view name) {
  for (std::string_view prefix : {"loop", "sr", "ram", "zram"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// The sysfs folder of the block device named by a mount's source (or, when the
// source names no device, by its major:minor), resolved into devices/...
std::string DeviceFolder(const std::string& sysfs, std::string_view source,
                         std::string_view majorMinor) {
  if (source.starts_with("/dev/")) {
    std::string name(source.substr(5));
    if (name.find('/') != std::string::npos) {
      // /dev/mapper/x, /dev/disk/by-label/CARD: the kernel name of what it points to.
      const std::string real = RealPath(std::string(source));
      // If the link does not resolve, the name is left empty and the major:minor lookup below
      // takes over.
      name = real.empty() ? std::string() : std::filesystem::path(real).filename().string();
    }
    if (!name.empty()) {
      if (IsExcludedDevice(name)) return {};
      // Entries in class/block are symbolic links; only the resolved path shows the parent disk
      // and the bus, which IsRemovableDevice needs.
      std::string folder = RealPath(sysfs + "/class/block/" + name);
      if (!folder.empty()) return folder;
    }
  }
  // Major number 0 marks mounts without a block device of their own, such as tmpfs or proc.
  if (majorMinor.empty() || majorMinor.starts_with("0:")) return {};
  return RealPath(sysfs + "/dev/block/" + std::string(majorMinor));
}

bool IsRemovableDevice(const std::string& sysfs, std::string_view source,
                       std::string_view majorMinor) {
  std::string folder = DeviceFolder(sysfs, source, majorMinor);
  if (folder.empty()) return false;
  // Tested again on the resolved folder, because a device found by major:minor has not had its
  // name checked yet.
  if (IsExcludedDevice(std::filesystem::path(folder).filename().string())) return false;
  // A partition's disk is the folder above it.
  if (Exists(folder + "/partition")) folder = std::filesystem::path(folder).parent_path().string();
  // The flag belongs to the whole disk, hence the step up from a partition first: for
  // .../block/sdb/sdb1 the file read is .../block/sdb/removable.
  if (ReadAttribute(folder + "/removable") == "1") return true;
  // Internal card readers and USB sticks often say removable 0: the bus tells.
  std::string_view tail(folder);
  const std::string root = RealPath(sysfs);
  // The root's own path is cut off so that a sysfs tree kept under a folder such as /tmp/usb-test
  // does not make every device look like a USB one.
  if (!root.empty() && tail.starts_with(root)) tail.remove_prefix(root.size());
  return tail.find("/usb") != std::string_view::npos || tail.find("/mmc") != std::string_view::npos;
}

}  // namespace

std::string UnescapeMountField(std::string_view field) {
  const auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // An escape needs all three digits; a backslash with fewer behind it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
        isOctal(field[i + 2]) && isOctal(field[i + 3])) {
      // "\040" gives 0*64 + 4*8 + 0 = 32, a space. Three digits can reach 511, and values above
      // 255 do not fit a byte, so they stay as text.
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value <= 0xFF) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<std::string> ScanRemovableMounts(const std::string& mountinfoPath,
                                             const std::string& sysfsRoot) {
  std::vector<std::string> mounts;
  std::ifstream in(mountinfoPath);
  std::string line;
  while (in && std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional...] - fstype source super
    const std::vector<std::string_view> fields = SplitSpaces(line);
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    // The number of optional fields varies, so the columns behind them are counted from the dash.
    // In "36 25 8:17 / /media/card rw shared:1 - vfat /dev/sdb1 rw" the dash is field 7 and the
    // source field 9.
    if (fields.size() < 6 || dash == fields.end() || dash - fields.begin() < 6 ||
        fields.end() - dash < 3) {
      continue;
    }
    const std::string_view source = *(dash + 2);
    if (!IsRemovableDevice(sysfsRoot, UnescapeMountField(source), fields[2])) continue;
    // Unescaping comes after the split, since a decoded space would otherwise break the mount
    // point in two.
    std::string mountPoint = UnescapeMountField(fields[4]);
    if (mountPoint.empty() || mountPoint.front() != '/') continue;
    mounts.push_back(WithSlash(std::move(mountPoint)));
  }
  std::sort(mounts.begin(), mounts.end(), std::greater<>());
  // std::unique drops only neighbouring repeats and so relies on the sort before it.
  mounts.erase(std::unique(mounts.begin(), mounts.end()), mounts.end());
  return mounts;
}

std::vector<std::string> ParseMediaVariable(std::string_view value) {
  std::vector<std::string> roots;
  while (!value.empty()) {
    const size_t colon = value.find(':');
    const std::string_view item = value.substr(0, colon);
    value = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    if (item.empty()) continue;
    std::error_code ec;
    // Relative items are resolved against the working directory at the time of the call. The
    // folder need not exist, and normalising works on the text alone: "/mnt/a/../b" becomes
    // "/mnt/b/".
    std::filesystem::path path = std::filesystem::absolute(std::filesystem::path(item), ec);
    if (ec) continue;
    std::string text = path.lexically_normal().string();
    roots.push_back(WithSlash(std::move(text)));
  }
  return roots;
}

std::vector<std::string> ListMediaRoots() {
  std::vector<std::string> roots = ScanRemovableMounts("/proc/self/mountinfo", "/sys");
  const char* variable = ::getenv("UPDATEZANTOR_MEDIA");
  if (variable != nullptr) {
    for (std::string& root : ParseMediaVariable(variable)) {
      // The search covers roots already added from the variable too, so a folder named twice there
      // appears once.
      if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
    }
  }
  return roots;
}

std::optional<MountSource> MountOfDevice(dev_t dev, const std::string& mountinfoPath) {
  std::ifstream in(mountinfoPath);
  const std::string wanted = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devField;
    if (!(fields >> id >> parent >> devField) || devField != wanted) continue;
    // Optional fields end at " - "; the type and the source follow.
    const size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream rest(line.substr(separator + 3));
    MountSource mount;
    if (!(rest >> mount.type >> mount.source)) continue;
    mount.source = UnescapeMountField(mount.source);
    return mount;
  }
  return std::nullopt;
}

}  // namespace zantor
