#include "core/inventory.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <utility>

#include "platform/codepage.h"
#include "platform/folder_walk.h"

namespace zantor {

namespace {

// Case-insensitive text order of version folder names (letters folded to
// lower case, then byte order).
int CompareNoCase(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca + ('a' - 'A'));
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb + ('a' - 'A'));
    // The first differing character decides: "V02.10" ranks above "V02.09" because '1' is greater
    // than '0'. Digits are not read as numbers, so this is numeric order only where the widths
    // match.
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // When one name begins with the other, the shorter comes first: "V01" before "V01.00".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// The last two characters (UTF-16 code units) of `stem`.
std::string LastTwoCharacters(std::string_view stem) {
  if (stem.size() <= 2) {
    // A stem of two bytes or fewer is returned whole if it is ASCII, which includes the empty
    // stem.
    bool ascii = std::all_of(stem.begin(), stem.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return std::string(stem);
  } else if (static_cast<unsigned char>(stem[stem.size() - 1]) < 0x80 &&
             static_cast<unsigned char>(stem[stem.size() - 2]) < 0x80) {
    // In UTF-8 a byte below 0x80 is a whole character, so two of them at the end can be cut off
    // without converting: "text_en" gives "en".
    return std::string(stem.substr(stem.size() - 2));
  }
  // Cutting the UTF-8 bytes here could split a character, so the stem is counted in UTF-16 units.
  std::u16string wide = Utf8ToUtf16(stem);
  if (wide.size() > 2) wide.erase(0, wide.size() - 2);
  return Utf16ToUtf8(wide);
}

bool HasFileNoCase(const std::vector<FolderEntry>& entries, std::string_view name) {
  return std::any_of(entries.begin(), entries.end(), [&](const FolderEntry& entry) {
    return !entry.isDirectory && EqualsNoCase(entry.name, name);
  });
}

// Takes the versions named by interrupted installations (or by damaged
// journal lines) out of the inventory, every language of each: the languages
// of one version share files such as diag.bin, so all of them are partial.
void DropInterrupted(std::vector<VehicleInfo>& vehicles, const Journal& journal) {
  for (VehicleInfo& vehicle : vehicles) {
    const size_t before = vehicle.versions.size();
    std::erase_if(vehicle.versions, [&](const auto& version) {
      return journal.NamesVersion(vehicle.name, version.first);
    });
    // Nothing was removed, so the languages map still fits the versions.
    if (vehicle.versions.size() == before) continue;
    // The highest version of a code may be one just removed. If CN is in V01.00 and V02.00 and the
    // latter goes, CN has to point to V01.00 again.
    vehicle.languages.clear();
    for (const auto& [version, codes] : vehicle.versions) {
      for (const std::string& code : codes) {
        std::string& highest = vehicle.languages[code];
        if (highest.empty() || CompareNoCase(version, highest) > 0) highest = version;
      }
    }
  }
  std::erase_if(vehicles, [](const VehicleInfo& vehicle) { return vehicle.versions.empty(); });
}

}  // namespace

namespace {

// The vehicles of the open Vehicles folder `base`, every folder opened below
// it without following links: a link to a vehicle or a version is no vehicle
// or version of this medium.
std::vector<VehicleInfo> ScanVehicles(int base) {
  std::vector<VehicleInfo> vehicles;
  std::vector<FolderEntry> vehicleEntries;
  if (!ListFolder(base, vehicleEntries)) return vehicles;
  std::vector<FolderEntry> vehicleListing;
  std::vector<FolderEntry> files;
  for (const FolderEntry& vehicleEntry : vehicleEntries) {
    if (!vehicleEntry.isDirectory) continue;
    UniqueFd vehicleFolder = OpenFolderAt(base, vehicleEntry.name, vehicleEntry.name);
    if (!vehicleFolder.valid() || !ListFolder(vehicleFolder.get(), vehicleListing)) continue;
    if (!IsVehicleListing(vehicleListing)) continue;

    VehicleInfo record;
    record.name = AsciiLower(vehicleEntry.name);
    for (const FolderEntry& versionEntry : vehicleListing) {
      if (!versionEntry.isDirectory) continue;
      UniqueFd versionFolder = OpenFolderAt(vehicleFolder.get(), versionEntry.name, {});
      if (!versionFolder.valid() || !ListFolder(versionFolder.get(), files)) continue;
      if (!HasFileNoCase(files, "diag.bin")) continue;  // not an installed version

      const std::string& version = versionEntry.name;
      for (const std::string& code : LanguagesOfListing(files)) {
        record.versions[version].push_back(code);
        std::string& highest = record.languages[code];
        if (highest.empty() || CompareNoCase(version, highest) > 0) highest = version;
      }
    }
    if (!record.versions.empty()) vehicles.push_back(std::move(record));
  }
  return vehicles;
}

}  // namespace

bool IsVehicleListing(const std::vector<FolderEntry>& listing) {
  return HasFileNoCase(listing, "ICON.BMP") || HasFileNoCase(listing, "ICON_CN.BMP");
}

std::vector<std::string> LanguagesOfListing(const std::vector<FolderEntry>& files) {
  std::vector<std::string> codes;
  for (const FolderEntry& file : files) {
    if (file.isDirectory || file.name.empty() || file.name[0] == '.') continue;
    size_t dot = file.name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string_view extension = std::string_view(file.name).substr(dot + 1);
    if (extension.size() < 2 || !EqualsNoCase(extension, "ini")) continue;
    std::string code = AsciiUpper(LastTwoCharacters(std::string_view(file.name).substr(0, dot)));
    if (!code.empty()) codes.push_back(std::move(code));
  }
  return codes;
}

std::vector<VehicleInfo> ScanVehicleFolders(const std::string& folder) {
  UniqueFd base(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!base.valid()) return {};
  return ScanVehicles(base.get());
}

Inventory ReadInventory(const std::string& root, int sortCodePage) {
  Inventory inventory;
  if (root.empty()) return inventory;
  OpenedFolder vehicles = OpenFolderPath(root, {"Velmora", "Vehicles"});
  if (vehicles.fd.valid()) {
    inventory.vehicles = ScanVehicles(vehicles.fd.get());
  } else if (!vehicles.missing) {
    inventory.error = vehicles.error;
  }
  inventory.journal = ReadJournal(root);
  DropInterrupted(inventory.vehicles, inventory.journal);
  if (inventory.journal.Unverified()) {
    for (VehicleInfo& vehicle : inventory.vehicles) vehicle.unverified = true;
  }

  std::vector<std::pair<std::string, VehicleInfo>> keyed;
  keyed.reserve(inventory.vehicles.size());
  for (VehicleInfo& vehicle : inventory.vehicles) {
    std::string key = FromUtf8(vehicle.name, sortCodePage);
    keyed.emplace_back(std::move(key), std::move(vehicle));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  inventory.vehicles.clear();
  for (auto& [key, vehicle] : keyed) inventory.vehicles.push_back(std::move(vehicle));
  return inventory;
}

}  // namespace zantor
