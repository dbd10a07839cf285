/*
 * Takes a medium's language and version from its configuration file, starting from defaults that
 * stay in place when the root is empty.
 */
#include "core/device_config.h"

#include <filesystem>

#include "platform/codepage.h"
#include "platform/directory.h"
#include "platform/ini_profile.h"

namespace zantor {

DeviceConfig ReadDeviceConfig(const std::string& root, int codePage) {
  std::string language = "cn";
  std::string version = "V01.00";
  if (!root.empty()) {
    std::filesystem::path file = ResolveNoCase(root, kDeviceConfigPath);
    std::string value = GetProfileText(file, "CFG_INFO", "language", "cn", codePage);
    // An empty value is ignored, so the default set above survives.
    if (!value.empty()) language = value;
    value = GetProfileText(file, "VERSION", "SW", "V01.00", codePage);
    if (!value.empty()) version = value;
  }
  return DeviceConfig{AsciiUpper(language), AsciiUpper(version)};
}

}  // namespace zantor
