/*
 * Lays out a device card on disk for tests. The path functions derive each location from root_ and
 * the names in names_, each building on the one above it, so a changed folder name moves
 * everything below it. The writers put files at those locations and return the object so that
 * calls can be chained. No record of what was written is kept in memory; the folder tree is the
 * only one.
 */
#include "support/medium.h"

#include "support/temp_dir.h"

namespace zantor::test {

Medium::Medium(std::filesystem::path root, MediumNames names)
    : root_(std::move(root)), names_(std::move(names)) {
  std::filesystem::create_directories(root_);
}

std::string Medium::rootString() const {
  std::string text = root_.string();
  // Adds the slash only when it is missing: "/tmp/card" becomes "/tmp/card/", while "/" stays as
  // it is.
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

std::filesystem::path Medium::VelmoraFolder() const { return root_ / names_.velmora; }
std::filesystem::path Medium::ConfigFile() const { return VelmoraFolder() / names_.config; }
std::filesystem::path Medium::VehiclesFolder() const { return VelmoraFolder() / names_.vehicles; }

std::filesystem::path Medium::VehicleFolder(std::string_view vehicle) const {
  // The operator drops its left side when the right side is absolute, so the vehicle must be a
  // relative name.
  return VehiclesFolder() / std::string(vehicle);
}

std::filesystem::path Medium::VersionFolder(std::string_view vehicle,
                                            std::string_view version) const {
  return VehicleFolder(vehicle) / std::string(version);
}

Medium& Medium::WriteConfig(std::string_view serial, std::string_view language,
                            std::string_view version) {
  std::string text = "[SN]\r\nSN=" + std::string(serial) + "\r\n";
  if (!language.empty()) text += "[CFG_INFO]\r\nlanguage=" + std::string(language) + "\r\n";
  if (!version.empty()) text += "[VERSION]\r\nSW=" + std::string(version) + "\r\n";
  return WriteConfigText(text);
}

Medium& Medium::WriteConfigText(std::string_view bytes) {
  WriteFile(ConfigFile(), bytes);
  return *this;
}

Medium& Medium::AddVehicle(std::string_view vehicle, std::string_view version,
                           const std::vector<std::string>& languages) {
  // Uses the medium's own icon name, so an empty icon in MediumNames means no icon here either.
  return AddVehicle(vehicle, version, languages, names_.icon);
}

Medium& Medium::AddVehicle(std::string_view vehicle, std::string_view version,
                           const std::vector<std::string>& languages, std::string_view iconName) {
  std::filesystem::path folder = VehicleFolder(vehicle);
  std::filesystem::create_directories(folder);
  if (!iconName.empty()) WriteFile(folder / std::string(iconName), "BM");
  std::filesystem::path versionFolder = folder / std::string(version);
  WriteFile(versionFolder / names_.diag, "diag");
  // The code "en" gives cfg_en.ini; an empty list adds no language files.
  for (const std::string& code : languages) {
    WriteFile(versionFolder / ("cfg_" + code + ".ini"),
              "[VER_INFO]\r\ntitle=" + std::string(vehicle) + "\r\n");
  }
  return *this;
}

}  // namespace zantor::test
