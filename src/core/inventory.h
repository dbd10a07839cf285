// What is installed on a medium: the vehicles under Velmora/Vehicles, each with
// its installed versions and the languages of each.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/medium_journal.h"
#include "platform/folder_walk.h"

namespace zantor {

struct VehicleInfo {
  std::string name;                                          // folder name, lower case
  std::map<std::string, std::string> languages;              // code -> highest version folder
  std::map<std::string, std::vector<std::string>> versions;  // version folder -> codes
  // The medium's journal is damaged or unreadable: any of these versions may
  // be one whose installation was cut, so none counts as installed.
  bool unverified = false;
};

struct Inventory {
  std::vector<VehicleInfo> vehicles;
  Journal journal;
  // Why the Vehicles folder could not be read (a link, not a folder, not
  // readable); empty when it was read or is not there.
  std::string error;
};

// The vehicles of `folder` (a Vehicles folder), in listing order. A vehicle
// has ICON.BMP or ICON_CN.BMP; an installed version holds diag.bin, and each
// "*.ini" in it names a language by the last two characters of its stem.
std::vector<VehicleInfo> ScanVehicleFolders(const std::string& folder);

// A vehicle folder's listing holds ICON.BMP or ICON_CN.BMP.
bool IsVehicleListing(const std::vector<FolderEntry>& listing);
// The language codes a version folder's listing names: one per "*.ini", the
// last two characters of its stem in upper case.
std::vector<std::string> LanguagesOfListing(const std::vector<FolderEntry>& files);

// The inventory of the medium mounted at `root`, with its journal: a version
// and language named by an interrupted installation is partial and is not
// listed; while the journal is damaged every vehicle is `unverified`. Vehicles order as their
// names' bytes in `sortCodePage`.
Inventory ReadInventory(const std::string& root, int sortCodePage);

}  // namespace zantor
