// The pieces of `local install` shared by its files: the run onto the chosen
// media (local_commands.cpp) and the station mode, card after card
// (local_station.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/global_data.h"
#include "install/local_install_worker.h"
#include "install/local_source.h"

namespace zantor::cli::local {

struct InstallOptions {
  std::string folder;
  std::optional<std::string> serial;
  std::vector<std::string> only;
  bool noVerify = false;
  bool allMedia = false;
  bool watch = false;  // every card already in, then every card put in, until Ctrl+C
};

// Prints what the worker reports, on the worker's threads: a bar per package
// and the closing message, or with `json` only the closing document.
std::shared_ptr<LocalInstallEventSink> MakeInstallPrinter(const CGlobalData& data,
                                                          bool severalMedia, bool json);

// Why the run's media cannot take its packages (a read-only card, or one
// without room for them), in the words printed, or nothing when they can.
// A refused run is an attempt too: each package gets its record on the card
// that refused it.
std::optional<std::string> RoomRefusal(CGlobalData& data, const InstallOptions& options,
                                       const LocalInstallJob& job);

// Station mode: every card already in, then every card put in, until Ctrl+C.
int RunStation(CGlobalData& data, const InstallOptions& options,
               const std::vector<LocalPackage>& packages, bool json);

}  // namespace zantor::cli::local
