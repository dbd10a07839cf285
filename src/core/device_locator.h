// Finding the media: a medium is a mounted folder with Velmora/cfg.ini, named
// by the serial on that file's "SN=" line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zantor {

struct DeviceInfo {
  std::string root;    // mount point, ending in "/"
  std::string serial;  // at most 12 bytes, may be empty
};

// The medium mounted at `root`, its serial turned from `codePage` to UTF-8;
// nothing when `root` holds no readable regular cfg.ini.
std::optional<DeviceInfo> LocateDevice(const std::string& root, int codePage);

// The root of the medium `serial` in `devices`; empty when none has it.
std::string DeviceRootOf(const std::vector<DeviceInfo>& devices, const std::string& serial);

}  // namespace zantor
