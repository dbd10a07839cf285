// What `online check` and `online update` print: the software table, the
// summary of several media, and the module's texts with their fallbacks.
#include <cstdio>
#include <iostream>
#include <map>

#include "cli/commands.h"
#include "cli/online_parts.h"

namespace zantor::cli::online {
namespace {

// Fallback texts for a module that lacks a string.
const std::map<unsigned, const char*> kFallback = {
    {172, "Please enter your user name."},
    {173, "The password must be at least 6 characters long."},
    {187, "No Internet connection."},
    {191, "Login refused."},
    {192, "Logged in."},
    {193, "Cannot get the software list."},
    {194, "Software list received."},
    {198, "Logging in..."},
    {200, "Requesting the software list..."},
    {202, "Downloading"},
    {203, "Downloaded"},
    {204, "Installing"},
    {205, "Installed"},
    {212, "Download failed"},
    {217, "Installation failed"},
    {218, "Update finished."},
    {221, "Some packages could not be downloaded. Try them again?"},
    {1353, "an unexpected error stopped the installation"},
    {1360, "interrupted"},
    {1520, "Already downloaded"},
    {1802, "Waiting for the server (%1 s)…"},
    {1803, "Download of %1 failed (attempt %2 of %3): %4. Trying again…"},
    {1805, "Some packages could not be downloaded:\n%1\nTry them again?"},
    {1806, "%1: %2, after %3 attempts"},
    {1808,
     "The card is read-only, so nothing can be installed. Slide the lock switch on the side of the "
     "card, or mount it writable, then try again."},
    {1809, "Not enough space on the card: the ticked packages need %1, the card has %2 free."},
};

}  // namespace

std::string Text(const CGlobalData& data, unsigned id) {
  if (id == 0) return {};
  auto it = kFallback.find(id);
  return data.LoadString(id, it == kFallback.end() ? std::string() : it->second);
}

std::string Label(const SoftwareRow& row) {
  return row.name + "_" + row.available + "_" + row.language;
}

std::string Because(const std::string& reason) { return reason.empty() ? "" : ": " + reason; }

void PrintTable(const SoftwareTable& table, bool json) {
  if (json) {
    nlohmann::json rows = nlohmann::json::array();
    for (const SoftwareRow& row : table.rows()) {
      rows.push_back({{"name", row.name},
                      {"language", row.language},
                      {"installed", row.installed},
                      {"available", row.available},
                      {"checked", row.checked},
                      {"offer", row.available.empty() ? "none"
                                : !row.NeedsConsent() ? "newer"
                                : row.OffersOlder()   ? "older"
                                                      : "same"}});
    }
    PrintJson(nlohmann::json{{"rows", rows}});
    return;
  }
  std::printf("%-3s %-24s %-8s %-12s %-12s\n", "", "NAME", "LANG", "INSTALLED", "AVAILABLE");
  for (const SoftwareRow& row : table.rows()) {
    // An offer that is not newer is only taken when named with its flag.
    const char* note = !row.NeedsConsent() ? ""
                       : row.OffersOlder() ? " (older: --allow-downgrade)"
                                           : " (same: --reinstall)";
    std::printf("%-3s %-24s %-8s %-12s %-12s%s\n", row.checked ? "[x]" : "[ ]",
                Shown(row.name).c_str(), Shown(row.language).c_str(),
                row.installed.empty() ? "-" : Shown(row.installed).c_str(),
                row.available.empty() ? "-" : Shown(row.available).c_str(), note);
  }
}

void PrintNothingToUpdate(bool json) {
  if (json) {
    PrintJson(nlohmann::json{{"queued", 0},
                             {"installed", nlohmann::json::array()},
                             {"failed", nlohmann::json::array()}});
  } else {
    std::cout << "Nothing to update." << std::endl;
  }
}

void PrintCardSummary(const CGlobalData& data, const std::vector<CardRun>& cards, bool json) {
  if (json) {
    nlohmann::json list = nlohmann::json::array();
    for (const CardRun& card : cards) {
      nlohmann::json entry = {
          {"serial", card.medium.serial},       {"root", card.medium.root},
          {"ok", card.exit == kExitOk},         {"queued", card.result.queued},
          {"installed", card.result.installed}, {"alreadyDownloaded", card.result.reused},
          {"failed", card.result.failed}};
      if (!card.error.empty()) entry["error"] = card.error;
      list.push_back(std::move(entry));
    }
    PrintJson(nlohmann::json{{"cards", list}});
    return;
  }
  std::cout << Text(data, 218) << std::endl;
  // Two cards may carry one serial: the mount point tells them apart.
  std::printf("%-14s %-24s %-10s %s\n", "CARD", "MOUNT POINT", "INSTALLED", "NOT INSTALLED");
  for (const CardRun& card : cards) {
    std::string missing;
    for (const auto& name : card.result.failed) {
      missing += (missing.empty() ? "" : ", ") + Shown(name.get<std::string>());
    }
    if (!card.error.empty()) missing = Shown(card.error);
    const std::string count =
        std::to_string(card.result.installed.size()) + "/" + std::to_string(card.result.queued);
    std::printf("%-14s %-24s %-10s %s\n", Shown(card.medium.serial).c_str(),
                Shown(card.medium.root).c_str(), count.c_str(),
                missing.empty() ? "-" : missing.c_str());
  }
}

}  // namespace zantor::cli::online
