#include "core/device_locator.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/device_config.h"
#include "platform/codepage.h"
#include "platform/directory.h"
#include "platform/ini_profile.h"
#include "platform/program_paths.h"
#include "platform/regular_file.h"

namespace zantor {

namespace {

constexpr size_t kSerialMax = 12;

// The bytes after "SN=" on the first line that begins with it, at most 12;
// empty when no line does. Reads only up to that line and never keeps more of
// a line than the serial needs, however long the line is.
std::string ScanSerial(int fd) {
  static constexpr std::string_view kPrefix = "SN=";
  std::string head;  // the line's first bytes: the prefix and up to 13 more
  char buffer[4096];
  auto lineEnd = [&] {
    // A bare "SN=" is the serial line too: its serial is empty.
    if (head.size() < kPrefix.size() || head.compare(0, kPrefix.size(), kPrefix) != 0) {
      return false;
    }
    std::string serial = head.substr(kPrefix.size());
    // A CR right before the line end belongs to the CR LF.
    if (!serial.empty() && serial.back() == '\r' && serial.size() <= kSerialMax + 1) {
      serial.pop_back();
    }
    if (serial.size() > kSerialMax) serial.resize(kSerialMax);
    head = std::move(serial);
    return true;
  };
  // The serial line is near the top; a huge file is read no further than
  // the profile reader reads it.
  for (size_t total = 0; total < kProfileFileMax;) {
    ssize_t n = ReadSome(fd, buffer, std::min(sizeof buffer, kProfileFileMax - total));
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    for (ssize_t i = 0; i < n; ++i) {
      char c = buffer[i];
      if (c == '\n') {
        if (lineEnd()) return head;
        head.clear();
        continue;
      }
      if (head.size() < kPrefix.size() + kSerialMax + 1) head += c;
    }
  }
  return lineEnd() ? head : std::string();
}

}  // namespace

std::optional<DeviceInfo> LocateDevice(const std::string& root, int codePage) {
  if (root.empty()) return std::nullopt;
  // A FIFO or a device named cfg.ini is no medium; it is never waited on.
  UniqueFd file = OpenRegularFile(ResolveNoCase(root, kDeviceConfigPath));
  if (!file.valid()) return std::nullopt;
  std::string serial = ScanSerial(file.get());
  // The rest of the program keeps C strings of it; a NUL ends the serial.
  if (size_t nul = serial.find('\0'); nul != std::string::npos) serial.resize(nul);
  return DeviceInfo{WithSlash(root), ToUtf8(serial, codePage)};
}

std::string DeviceRootOf(const std::vector<DeviceInfo>& devices, const std::string& serial) {
  for (const DeviceInfo& device : devices) {
    if (device.serial == serial) return device.root;
  }
  return {};
}

}  // namespace zantor
