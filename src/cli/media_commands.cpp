// `media` and `inventory`: what is attached, and what a medium holds.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/commands.h"

namespace zantor::cli {

namespace {

using Json = nlohmann::ordered_json;

// Names come from the file system and need not be valid UTF-8.
void PrintJson(const Json& json) {
  std::printf("%s\n", json.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
}

std::string SerialText(const std::string& serial) {
  return serial.empty() ? "(no serial number)" : serial;
}

int RunMedia(CGlobalData& data, const Context& context) {
  if (context.json) {
    Json list = Json::array();
    for (const DeviceInfo& device : data.deviceList) {
      list.push_back({{"root", device.root}, {"serial", device.serial}});
    }
    PrintJson(list);
    return kExitOk;
  }
  if (data.deviceList.empty()) {
    std::printf("No device medium found.\n");
    return kExitOk;
  }
  for (const DeviceInfo& device : data.deviceList) {
    std::printf("%-18s %s\n", SerialText(device.serial).c_str(), device.root.c_str());
  }
  return kExitOk;
}

Json VehicleJson(const VehicleInfo& vehicle) {
  Json languages = Json::object();
  for (const auto& [code, version] : vehicle.languages) languages[code] = version;
  Json versions = Json::object();
  for (const auto& [version, codes] : vehicle.versions) versions[version] = codes;
  return {{"name", vehicle.name}, {"languages", languages}, {"versions", versions}};
}

void PrintVehicle(const VehicleInfo& vehicle) {
  std::string installed;
  for (const auto& [code, version] : vehicle.languages) {
    if (!installed.empty()) installed += ", ";
    installed += code + " " + version;
  }
  std::string versions;
  for (const auto& [version, codes] : vehicle.versions) {
    if (!versions.empty()) versions += ", ";
    versions += version + " [";
    for (size_t i = 0; i < codes.size(); ++i) versions += (i ? " " : "") + codes[i];
    versions += "]";
  }
  std::printf("  %s\n    installed: %s\n    versions:  %s\n", vehicle.name.c_str(),
              installed.c_str(), versions.c_str());
}

int RunInventory(CGlobalData& data, const Context& context,
                 const std::optional<std::string>& serial) {
  std::optional<DeviceInfo> medium = ChooseMedium(data, serial);
  if (!medium) return kExitFailure;
  data.RefreshInventory(data.deviceSerial);
  data.ReadDeviceConfig();

  if (context.json) {
    Json vehicles = Json::array();
    for (const VehicleInfo& vehicle : data.vehicles) vehicles.push_back(VehicleJson(vehicle));
    PrintJson({{"serial", medium->serial},
               {"root", medium->root},
               {"deviceLanguage", data.deviceLanguage},
               {"deviceVersion", data.deviceVersion},
               {"vehicles", vehicles}});
    return kExitOk;
  }
  std::printf("Serial number:   %s\n", SerialText(medium->serial).c_str());
  std::printf("Medium:          %s\n", medium->root.c_str());
  std::printf("Device language: %s\n", data.deviceLanguage.c_str());
  std::printf("Device version:  %s\n", data.deviceVersion.c_str());
  std::printf("Vehicles:        %zu\n", data.vehicles.size());
  for (const VehicleInfo& vehicle : data.vehicles) PrintVehicle(vehicle);
  return kExitOk;
}

}  // namespace

void RegisterMediaCommands(CLI::App& app, Context& context) {
  CLI::App* media = app.add_subcommand("media", "List the device media found, in scan order");
  media->callback([&context] {
    context.run = [&context](CGlobalData& data) { return RunMedia(data, context); };
  });

  auto serial = std::make_shared<std::string>();
  CLI::App* inventory = app.add_subcommand(
      "inventory", "Show the device program and the vehicle software installed on a medium");
  CLI::Option* serialOption = inventory->add_option(
      "--serial", *serial, "Serial number of the medium (default: the first)");
  inventory->callback([&context, serial, serialOption] {
    std::optional<std::string> chosen;
    if (serialOption->count() > 0) chosen = *serial;
    context.run = [&context, chosen](CGlobalData& data) {
      return RunInventory(data, context, chosen);
    };
  });
}

}  // namespace zantor::cli
