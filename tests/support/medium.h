// Builds a device medium in a folder: Velmora/cfg.ini and the vehicle tree
// below Velmora/Vehicles, as the device and the installer leave them.
//
//   Medium m(dir.path() / "card");
//   m.WriteConfig("ZT0123456789", "en", "V02.10");
//   m.AddVehicle("Benz", "V10.00", {"en", "de"});
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zantor::test {

// The names written on the medium; tests change them to check that the code
// finds them in any letter case.
struct MediumNames {
  std::string velmora = "Velmora";
  std::string config = "cfg.ini";
  std::string vehicles = "Vehicles";
  std::string icon = "ICON.BMP";
  std::string diag = "diag.bin";
};

class Medium {
 public:
  // `root` is created when missing.
  explicit Medium(std::filesystem::path root, MediumNames names = {});

  const std::filesystem::path& root() const { return root_; }
  // The root as the locator lists it: ending in "/".
  std::string rootString() const;
  const MediumNames& names() const { return names_; }

  // Velmora/cfg.ini with [SN] SN=, [CFG_INFO] language= and [VERSION] SW=,
  // CR LF line ends. An empty language or version leaves its section out.
  Medium& WriteConfig(std::string_view serial, std::string_view language = "en",
                      std::string_view version = "V01.00");
  // Velmora/cfg.ini with exactly these bytes.
  Medium& WriteConfigText(std::string_view bytes);

  // The vehicle folder with its icon (when `iconName` is not empty), the
  // version folder with diag.bin, and "cfg_" + code + ".ini" per language
  // ([VER_INFO] title=<vehicle>). Adding a second version keeps the first.
  Medium& AddVehicle(std::string_view vehicle, std::string_view version,
                     const std::vector<std::string>& languages);
  Medium& AddVehicle(std::string_view vehicle, std::string_view version,
                     const std::vector<std::string>& languages, std::string_view iconName);

  std::filesystem::path VelmoraFolder() const;
  std::filesystem::path ConfigFile() const;
  std::filesystem::path VehiclesFolder() const;
  std::filesystem::path VehicleFolder(std::string_view vehicle) const;
  std::filesystem::path VersionFolder(std::string_view vehicle, std::string_view version) const;

 private:
  std::filesystem::path root_;
  MediumNames names_;
};

}  // namespace zantor::test
