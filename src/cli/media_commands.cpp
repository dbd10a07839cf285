// `media` and `inventory`: what is attached, and what a medium holds.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/commands.h"
#include "core/leftover_sweep.h"
#include "install/staging_folder.h"
#include "platform/codepage.h"
#include "platform/media_watcher.h"

namespace zantor::cli {

namespace {

using Json = nlohmann::ordered_json;

std::string SerialText(const std::string& serial) {
  return serial.empty() ? "(no serial number)" : Shown(serial);
}

void PrintMedia(const std::vector<DeviceInfo>& devices, const Context& context, bool oneLine) {
  if (context.json) {
    Json list = Json::array();
    for (const DeviceInfo& device : devices) {
      list.push_back({{"root", device.root}, {"serial", device.serial}});
    }
    PrintJson(list, oneLine ? -1 : 2);
  } else if (devices.empty()) {
    std::printf("No device medium found.\n");
  } else {
    for (const DeviceInfo& device : devices) {
      std::printf("%-18s %s\n", SerialText(device.serial).c_str(), Shown(device.root).c_str());
    }
  }
  std::fflush(stdout);
}

// SIGINT and SIGTERM end `media --watch`: the handler only writes a byte to a
// pipe that the watch loop polls beside the mount table.
int stopPipe[2] = {-1, -1};

// The handler may interrupt code that is about to read errno, so it puts back the value that write
// can change. If the pipe is full, the non-blocking write fails at once, which does no harm: the
// bytes already in it wake the loop.
extern "C" void OnStopSignal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(stopPipe[1], &byte, 1);
  errno = saved;
}

// The pipe has to exist before the handlers are installed, or an early signal would write to
// descriptor -1. O_NONBLOCK keeps the handler from hanging inside write.
bool CatchStopSignals() {
  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets interrupted reads and writes elsewhere carry on. It has no effect on poll,
  // which still fails with EINTR, and WaitForEvent retries for that reason.
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

// kStop also stands for a poll that failed for another reason than EINTR; going on would make the
// loop spin on the same error.
enum class WatchEvent { kChange, kStop, kQuiet };

// Waits for a mount table change or a stop signal; kQuiet after `timeoutMs`.
WatchEvent WaitForEvent(MediaWatcher& watcher, int timeoutMs) {
  // The kernel reports a changed mount table as POLLPRI together with POLLERR, not as POLLIN,
  // since the file can be read at any time.
  pollfd entries[2] = {{watcher.fd(), POLLPRI, 0}, {stopPipe[0], POLLIN, 0}};
  for (;;) {
    int ready = ::poll(entries, 2, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;  // the stop pipe tells the rest
    if (ready < 0) return WatchEvent::kStop;
    // The stop pipe is looked at first, so a signal that arrives together with a mount change wins
    // and a stream of changes cannot put off the end.
    if (entries[1].revents != 0) return WatchEvent::kStop;
    if (entries[0].revents & (POLLPRI | POLLERR)) return WatchEvent::kChange;
    return WatchEvent::kQuiet;
  }
}

// Mounting a card often comes as several changes in a row (the device, then
// its partitions, then automounters); they are merged into one rescan once the
// table has been quiet for a moment, or after a second at most.
bool SettleAfterChange(MediaWatcher& watcher) {
  constexpr auto kQuietTime = std::chrono::milliseconds(150);
  constexpr auto kLongest = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  watcher.Acknowledge();
  // Changes at 0, 100 and 200 ms lead to one rescan at about 350 ms, 150 ms after the last. With
  // changes that keep coming, the limit is tested between waits, so the final wait can run up to
  // 150 ms past the second.
  while (std::chrono::steady_clock::now() - start < kLongest) {
    switch (WaitForEvent(watcher, static_cast<int>(kQuietTime.count()))) {
      case WatchEvent::kStop:
        return false;
      case WatchEvent::kChange:
        watcher.Acknowledge();
        break;
      case WatchEvent::kQuiet:
        return true;
    }
  }
  return true;
}

// The comparison goes by position, so the same media in another scan order count as a change. That
// order matters to users: the first medium is the default when no serial number is given.
bool SameMedia(const std::vector<DeviceInfo>& a, const std::vector<DeviceInfo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].root != b[i].root || a[i].serial != b[i].serial) return false;
  }
  return true;
}

// Prints the list, then again whenever a change of the mount table changed it,
// until SIGINT or SIGTERM.
int WatchMedia(CGlobalData& data, const Context& context) {
  // The watcher is set up before the scan below, so that a card mounted between the scan and the
  // first wait can still wake the loop.
  MediaWatcher watcher;
  if (!watcher.ok()) {
    PrintError("cannot watch the mount table /proc/self/mountinfo");
    return kExitFailure;
  }
  if (!CatchStopSignals()) {
    PrintError("cannot set up the stop signals");
    return kExitFailure;
  }
  // The table may have changed since Initialize scanned it.
  data.ScanDevices();
  // This must be a copy: ScanDevices renews data.deviceList, and the loop compares the new list
  // with what was last printed.
  std::vector<DeviceInfo> shown = data.deviceList;
  PrintMedia(shown, context, true);
  for (;;) {
    if (WaitForEvent(watcher, -1) == WatchEvent::kStop) return kExitOk;
    if (!SettleAfterChange(watcher)) return kExitOk;
    data.ScanDevices();
    // Mounts that have nothing to do with a device medium wake the loop too; they end here without
    // output.
    if (SameMedia(data.deviceList, shown)) continue;
    shown = data.deviceList;
    if (!context.json) std::printf("\n");
    PrintMedia(shown, context, true);
  }
}

Json VehicleJson(const VehicleInfo& vehicle) {
  Json languages = Json::object();
  for (const auto& [code, version] : vehicle.languages) languages[code] = version;
  Json versions = Json::object();
  for (const auto& [version, codes] : vehicle.versions) versions[version] = codes;
  return {{"name", vehicle.name},
          {"languages", languages},
          {"versions", versions},
          {"unverified", vehicle.unverified}};
}

void PrintVehicle(const VehicleInfo& vehicle) {
  std::string installed;
  for (const auto& [code, version] : vehicle.languages) {
    if (!installed.empty()) installed += ", ";
    installed += Shown(code) + " " + Shown(version);
  }
  std::string versions;
  for (const auto& [version, codes] : vehicle.versions) {
    if (!versions.empty()) versions += ", ";
    versions += Shown(version) + " [";
    for (size_t i = 0; i < codes.size(); ++i) versions += (i ? " " : "") + Shown(codes[i]);
    versions += "]";
  }
  // With the install record damaged, nothing on the card counts as installed.
  std::printf("  %s\n    %s %s\n    versions:  %s\n", Shown(vehicle.name).c_str(),
              vehicle.unverified ? "unverified:" : "installed:", installed.c_str(),
              versions.c_str());
}

Json InterruptedJson(const Journal& journal) {
  // An unreadable journal is no empty list: what was cut is unknown.
  if (journal.state == JournalState::kUnreadable) return nullptr;
  // Created as an array so that a journal without entries gives `[]`; null is left to mean the
  // unreadable journal.
  Json list = Json::array();
  for (const JournalEntry& entry : journal.entries) {
    list.push_back({{"name", entry.name},
                    {"version", entry.version},
                    {"language", entry.language},
                    {"since", entry.since}});
  }
  return list;
}

Json DamagedJson(const Journal& journal) {
  Json list = Json::array();
  for (const DamagedJournalLine& line : journal.damaged) {
    list.push_back({{"line", line.line}, {"name", line.name}, {"version", line.version}});
  }
  return list;
}

// Both output forms use this text. It is built raw from the medium's root, so the terminal path
// still has to pass it through Shown.
std::string HowToClearJournal(const DeviceInfo& medium) {
  return "delete " + JournalPath(medium.root).string() +
         ", then install again every package that was being installed onto this medium";
}

void PrintInterrupted(const Journal& journal, const std::string& howToClear) {
  if (journal.state == JournalState::kUnreadable) {
    // Installs refuse to replace it, so say what unblocks them.
    std::printf(
        "Interrupted:     unknown, the journal cannot be read (%s); nothing can be installed "
        "onto this medium until it is removed: %s\n",
        Shown(journal.error).c_str(), Shown(howToClear).c_str());
    return;
  }
  // A damaged line blocks nothing, but what it named cannot be trusted.
  if (!journal.damaged.empty()) {
    std::printf(
        "The card's install record is damaged: every version on it is unverified until "
        "any version is installed again or `inventory --clear-damaged` clears it.\n");
  }
  for (const DamagedJournalLine& line : journal.damaged) {
    std::printf("  damaged line: %s\n", Shown(line.line).c_str());
  }
  if (journal.entries.empty()) return;
  std::printf("Interrupted:     %zu (install again)\n", journal.entries.size());
  for (const JournalEntry& entry : journal.entries) {
    std::string what = Shown(entry.name);
    if (!entry.version.empty()) what += " " + Shown(entry.version);
    if (!entry.language.empty()) what += " " + Shown(entry.language);
    std::printf("  %s, since %s\n", what.c_str(), Shown(entry.since).c_str());
  }
}

// `inventory --clear-damaged`: shows the damaged lines and, once the user
// agrees (or --yes), removes them. kExitOk when the run goes on to list.
int ClearDamaged(const DeviceInfo& medium, bool yes) {
  const Journal journal = ReadJournal(medium.root);
  if (journal.damaged.empty()) {
    std::fprintf(stderr, "The card's install record has no damaged line.\n");
    return kExitOk;
  }
  if (!yes) {
    if (!isatty(STDIN_FILENO)) {
      PrintError(
          "not clearing without confirmation: standard input is not a terminal (pass --yes)");
      return kExitUsage;
    }
    std::fprintf(stderr, "Medium %s (%s), damaged install record:\n",
                 SerialText(medium.serial).c_str(), Shown(medium.root).c_str());
    for (const DamagedJournalLine& line : journal.damaged) {
      std::fprintf(stderr, "  %s\n", Shown(line.line).c_str());
    }
    std::fprintf(stderr,
                 "A version that a damaged line named may be incomplete and will be listed as "
                 "installed. Clear it? [y/N] ");
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer) ||
        !(EqualsNoCase(answer, "y") || EqualsNoCase(answer, "yes"))) {
      std::fprintf(stderr, "Nothing cleared.\n");
      return kExitFailure;
    }
  }
  size_t cleared = 0;
  std::string error;
  if (!ClearDamagedJournalLines(medium.root, &cleared, &error)) {
    PrintError("cannot clear the damaged install record: " + error);
    return kExitFailure;
  }
  std::fprintf(stderr, "Cleared %zu damaged line%s.\n", cleared, cleared == 1 ? "" : "s");
  return kExitOk;
}

int RunInventory(CGlobalData& data, const Context& context,
                 const std::optional<std::string>& serial, bool clearDamaged, bool yes) {
  std::optional<DeviceInfo> medium = ChooseMedium(data, serial);
  if (!medium) return kExitFailure;
  if (clearDamaged) {
    if (const int code = ClearDamaged(*medium, yes); code != kExitOk) return code;
  }
  // What our killed runs left on the card, and in the temporary folder, goes first.
  const MediumLeftovers leftovers = RemoveMediumLeftovers(medium->root);
  RemoveDeadStagingFolders();
  data.RefreshInventory(data.deviceSerial);
  if (!data.inventoryError.empty()) {
    PrintError("the inventory of the medium " + Shown(medium->root) +
               " cannot be read: " + Shown(data.inventoryError));
    return kExitFailure;
  }
  data.ReadDeviceConfig();
  // A cut device program update: cfg.ini may already name the new version.
  const bool deviceInterrupted = data.journal.NamesDeviceProgram();
  const std::string howToClear = HowToClearJournal(*medium);

  if (context.json) {
    Json vehicles = Json::array();
    for (const VehicleInfo& vehicle : data.vehicles) vehicles.push_back(VehicleJson(vehicle));
    Json out = {{"serial", medium->serial},
                {"root", medium->root},
                {"deviceLanguage", data.deviceLanguage},
                {"deviceVersion", deviceInterrupted ? Json(nullptr) : Json(data.deviceVersion)},
                {"deviceInterrupted", deviceInterrupted},
                {"vehicles", vehicles},
                {"interrupted", InterruptedJson(data.journal)},
                {"damagedJournalLines", DamagedJson(data.journal)},
                {"unverified", data.journal.Unverified()},
                {"leftoversRemoved", leftovers.removed}};
    if (!leftovers.failed.empty()) out["leftoversNotRemoved"] = leftovers.failed;
    if (data.journal.state == JournalState::kUnreadable) {
      out["journalError"] = data.journal.error;
      out["journalHowToClear"] = howToClear;
    }
    PrintJson(out);
    return kExitOk;
  }
  std::printf("Serial number:   %s\n", SerialText(medium->serial).c_str());
  std::printf("Medium:          %s\n", Shown(medium->root).c_str());
  std::printf("Device language: %s\n", Shown(data.deviceLanguage).c_str());
  if (deviceInterrupted) {
    std::printf("Device version:  interrupted (install the device program again)\n");
  } else {
    std::printf("Device version:  %s\n", Shown(data.deviceVersion).c_str());
  }
  std::printf("Vehicles:        %zu\n", data.vehicles.size());
  for (const VehicleInfo& vehicle : data.vehicles) PrintVehicle(vehicle);
  PrintInterrupted(data.journal, howToClear);
  for (const std::string& path : leftovers.removed) {
    std::printf("Removed leftover: %s\n", Shown(path).c_str());
  }
  for (const std::string& what : leftovers.failed) {
    std::printf("Leftover not removed: %s\n", Shown(what).c_str());
  }
  return kExitOk;
}

}  // namespace

std::optional<DeviceInfo> ChooseMedium(CGlobalData& data,
                                       const std::optional<std::string>& serial) {
  for (const DeviceInfo& device : data.deviceList) {
    if (!serial || device.serial == *serial) {
      data.deviceSerial = device.serial;
      return device;
    }
  }
  PrintError(serial ? error_code::kUnknownSerial : error_code::kNoMedium,
             serial ? "no medium has the serial number \"" + Shown(*serial) + "\""
                    : "no device medium found");
  return std::nullopt;
}

void RegisterMediaCommands(CLI::App& app, Context& context) {
  CLI::App* media = app.add_subcommand("media", "List the device media found, in scan order");
  auto watch = std::make_shared<bool>(false);
  media->add_flag("--watch", *watch,
                  "Print the list again whenever media come or go, until interrupted");
  media->callback([&context, watch] {
    context.run = [&context, watch](CGlobalData& data) {
      if (*watch) return WatchMedia(data, context);
      PrintMedia(data.deviceList, context, false);
      return kExitOk;
    };
  });

  auto serial = std::make_shared<std::string>();
  CLI::App* inventory = app.add_subcommand(
      "inventory", "Show the device program and the vehicle software installed on a medium");
  CLI::Option* serialOption = inventory->add_option(
      "--serial", *serial, "Serial number of the medium (default: the first)");
  auto clearDamaged = std::make_shared<bool>(false);
  auto yes = std::make_shared<bool>(false);
  inventory->add_flag("--clear-damaged", *clearDamaged,
                      "Clear the damaged lines of the medium's install record (asks first)");
  inventory->add_flag("--yes,-y", *yes, "Do not ask before --clear-damaged");
  inventory->callback([&context, serial, serialOption, clearDamaged, yes] {
    std::optional<std::string> chosen;
    if (serialOption->count() > 0) chosen = *serial;
    context.run = [&context, chosen, clearDamaged, yes](CGlobalData& data) {
      return RunInventory(data, context, chosen, *clearDamaged, *yes);
    };
  });
}

}  // namespace zantor::cli
