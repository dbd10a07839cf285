// The medium's configuration file: the device program's language and version.
#pragma once

#include <string>

namespace zantor {

// Below the medium's root; looked up ignoring case.
inline constexpr const char* kDeviceConfigPath = "Velmora/cfg.ini";

struct DeviceConfig {
  std::string language;  // upper case, "CN" by default
  std::string version;   // upper case, "V01.00" by default
};

// The configuration of the medium mounted at `root`, its text in `codePage`.
// An empty root (no such medium) gives the defaults, never a path relative to
// the working directory.
DeviceConfig ReadDeviceConfig(const std::string& root, int codePage);

}  // namespace zantor
