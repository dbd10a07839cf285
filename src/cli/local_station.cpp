// `local install --watch`, the station mode: every card already in, then
// every card put in, each installed, recorded and ejected in turn, until
// Ctrl+C ends it with a summary.
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands.h"
#include "cli/install_failure.h"
#include "cli/interrupt.h"
#include "cli/local_parts.h"
#include "cli/progress.h"
#include "core/size_text.h"
#include "install/eject_message.h"
#include "install/service_records.h"
#include "platform/codepage.h"
#include "platform/media_watcher.h"
#include "platform/udisks_eject.h"

namespace zantor::cli::local {
namespace {

using Json = nlohmann::ordered_json;

// Station mode: what became of one card.
struct StationCard {
  std::string serial;
  std::string root;
  size_t installed = 0;
  size_t failed = 0;
  uint64_t bytes = 0;  // of the packages installed
  bool interrupted = false;
  std::string problem;  // why nothing was tried (the room check's words)
  std::optional<EjectResult> eject;
  std::string ejectText;
  bool updated() const { return failed == 0 && !interrupted && problem.empty(); }
};

// Waits for a change of the mount table, then for it to settle (mounting a
// card comes as several changes in a row); false once Ctrl+C or SIGTERM
// came. The signal handler only records, so the wait looks again now and then.
bool WaitForMediaChange(MediaWatcher& watcher) {
  constexpr int kLookAgainMs = 100;
  constexpr int kQuietMs = 150;
  const auto changed = [&watcher](int timeoutMs) {
    pollfd entry{watcher.fd(), POLLPRI, 0};
    const int ready = ::poll(&entry, 1, timeoutMs);
    return ready > 0 && (entry.revents & (POLLPRI | POLLERR)) != 0;
  };
  while (!changed(kLookAgainMs)) {
    if (InterruptGuard::Requested()) return false;
  }
  const auto start = std::chrono::steady_clock::now();
  watcher.Acknowledge();
  while (changed(kQuietMs) && std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
    watcher.Acknowledge();
  }
  return !InterruptGuard::Requested();
}

// One card of the station: the room check, the install with its records and
// bars, then the eject.
StationCard InstallOntoCard(CGlobalData& data, const InstallOptions& options,
                            const std::vector<LocalPackage>& packages, const DeviceInfo& device,
                            bool json) {
  StationCard card;
  card.serial = device.serial;
  card.root = device.root;
  LocalInstallJob job;
  job.deviceSerial = device.serial;
  job.deviceRoot = device.root;
  job.packages = packages;
  job.verify = !options.noVerify;
  job.cancelRequested = [] { return InterruptGuard::Requested(); };
  if (const std::optional<std::string> refusal = RoomRefusal(data, options, job)) {
    card.problem = *refusal;
    card.failed = packages.size();
  } else {
    // The card's line says how the run went (no closing message).
    const std::shared_ptr<LocalInstallEventSink> printer = MakeInstallPrinter(data, false, json);
    const std::shared_ptr<LocalInstallEventSink> events = RecordLocalRun(
        job, printer, AnsiCodePageOf(data.services().languages.systemLanguage),
        [] { return InterruptGuard::Requested(); }, InstallFailureText,
        [](const std::string& warning) { PrintWarning(warning); });
    const LocalInstallResult result = RunLocalInstall(job, events.get());
    for (const PackageOutcome& outcome : result.outcomes) {
      if (outcome.done) {
        ++card.installed;
        for (const LocalPackage& p : packages) {
          if (p.path.filename().string() == outcome.name) card.bytes += p.size;
        }
      } else {
        ++card.failed;
      }
    }
    card.interrupted = InterruptGuard::Requested();
  }
  // A card whose run was cut stays in: the program is ending, and the
  // journal on it names what was cut.
  if (!card.interrupted) {
    card.eject = EjectMedium(device.root);
    card.ejectText = EjectMessageText(*card.eject, device.serial, device.root,
                                      [&data](unsigned id) { return data.LoadString(id); });
  }
  return card;
}

std::string StationResult(const StationCard& card) {
  if (card.interrupted) return "interrupted";
  if (!card.problem.empty()) return "NOT updated: " + card.problem;
  return card.updated() ? "updated" : "NOT updated";
}

}  // namespace

int RunStation(CGlobalData& data, const InstallOptions& options,
               const std::vector<LocalPackage>& packages, bool json) {
  MediaWatcher watcher;
  if (!watcher.ok()) {
    PrintError("cannot watch the mount table /proc/self/mountinfo");
    return kExitFailure;
  }
  InterruptGuard interrupt;
  if (!json) {
    std::fprintf(
        stderr, "Installing %zu package(s) onto every card that is in or is put in; Ctrl+C ends.\n",
        packages.size());
  }
  // The media of the last scan, by mount point and serial: a card is new
  // when it was not in it (one taken out and put back is new again).
  std::set<std::pair<std::string, std::string>> seen;
  std::set<std::string> toldNoSerial;
  std::vector<StationCard> cards;
  for (;;) {
    watcher.Acknowledge();
    data.ScanDevices();
    std::set<std::pair<std::string, std::string>> now;
    std::vector<DeviceInfo> arrived;
    for (const DeviceInfo& device : data.deviceList) {
      now.insert({device.root, device.serial});
      if (seen.count({device.root, device.serial}) == 0) arrived.push_back(device);
    }
    seen = std::move(now);
    for (const DeviceInfo& device : arrived) {
      if (InterruptGuard::Requested()) break;
      if (device.serial.empty()) {
        if (toldNoSerial.insert(device.root).second) {
          PrintError("the medium at " + Shown(device.root) +
                     " has no serial number (its Velmora/cfg.ini has no readable \"SN=\" line); "
                     "nothing is installed onto it");
        }
        continue;
      }
      cards.push_back(InstallOntoCard(data, options, packages, device, json));
      const StationCard& card = cards.back();
      if (!json) {
        std::string line = Shown(card.serial) + "  " + Shown(card.root) + "  " +
                           StationResult(card) + ", packages " + std::to_string(card.installed) +
                           "/" + std::to_string(packages.size()) + ", " + SizeText(card.bytes);
        if (!card.ejectText.empty()) line += "; " + Shown(card.ejectText);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
      }
    }
    if (InterruptGuard::Requested() || !WaitForMediaChange(watcher)) break;
  }

  size_t done = 0;
  size_t failed = 0;
  size_t installed = 0;
  uint64_t bytes = 0;
  bool cut = false;
  for (const StationCard& card : cards) {
    (card.updated() ? done : failed) += 1;
    installed += card.installed;
    bytes += card.bytes;
    cut = cut || card.interrupted;
  }
  if (json) {
    Json list = Json::array();
    for (const StationCard& card : cards) {
      Json entry = {{"serial", card.serial},          {"root", card.root},
                    {"updated", card.updated()},      {"installed", card.installed},
                    {"failed", card.failed},          {"bytes", card.bytes},
                    {"interrupted", card.interrupted}};
      if (!card.problem.empty()) entry["reason"] = card.problem;
      if (card.eject) {
        entry["eject"] = EjectOutcomeName(card.eject->outcome);
        entry["readerStaysOn"] = card.eject->readerStaysOn;
        entry["ejectMessage"] = card.ejectText;
      }
      list.push_back(std::move(entry));
    }
    PrintJson({{"ok", failed == 0},
               {"cardsDone", done},
               {"cardsFailed", failed},
               {"packagesInstalled", installed},
               {"bytesInstalled", bytes},
               {"cards", list}});
  } else {
    std::printf("\n%-14s %-24s %-9s %-10s %s\n", "CARD", "MOUNT POINT", "PACKAGES", "BYTES",
                "RESULT");
    for (const StationCard& card : cards) {
      std::string result = StationResult(card);
      if (card.eject) result += card.eject->removable() ? ", ejected" : ", NOT ejected";
      const std::string count =
          std::to_string(card.installed) + "/" + std::to_string(packages.size());
      std::printf("%-14s %-24s %-9s %-10s %s\n", Shown(card.serial).c_str(),
                  Shown(card.root).c_str(), count.c_str(), SizeText(card.bytes).c_str(),
                  result.c_str());
    }
    std::printf("Cards done: %zu, failed: %zu, packages installed: %zu, bytes: %s\n", done, failed,
                installed, SizeText(bytes).c_str());
  }
  std::fflush(stdout);
  // Ctrl+C is how the station ends; only a card it cut says so in the status.
  if (cut) return InterruptGuard::ExitCode();
  return failed == 0 ? kExitOk : kExitFailure;
}

}  // namespace zantor::cli::local
