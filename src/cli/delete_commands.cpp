// `delete`: removes installed vehicle software from a medium, as the deletion
// view does: items checked against the inventory, a question first, then the
// deletion worker with one line per finished item.
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "install/service_records.h"
#include "platform/codepage.h"
#include "removal/delete_worker.h"

namespace zantor::cli {
namespace {

// CLI11 fills these while the command line is parsed; RunDelete reads them afterwards, once the
// chosen command runs.
struct DeleteOptions {
  std::optional<std::string> serial;
  bool yes = false;
  std::vector<std::string> items;
};

// Reverse of ParseItem. Once FindInInventory has matched an item, the text shows the medium's
// spelling instead of what was typed.
std::string ItemText(const TaskItem& item) {
  return item.name + "/" + item.version + "/" + item.language;
}

// "VEHICLE/VERSION/LANG" with three non-empty parts.
std::optional<TaskItem> ParseItem(const std::string& text) {
  // For "ab/1.0/EN", `first` is 2 and `second` is 6, so the parts are "ab", the three characters
  // from index 3, and "EN". A missing slash or a third one rejects the text.
  const size_t first = text.find('/');
  if (first == std::string::npos) return std::nullopt;
  const size_t second = text.find('/', first + 1);
  if (second == std::string::npos || text.find('/', second + 1) != std::string::npos) {
    return std::nullopt;
  }
  TaskItem item;
  item.name = text.substr(0, first);
  item.version = text.substr(first + 1, second - first - 1);
  item.language = text.substr(second + 1);
  if (item.name.empty() || item.version.empty() || item.language.empty()) return std::nullopt;
  return item;
}

// Finds the item among the rows the deletion view would list and takes their
// spelling (vehicle in lower case, version as on the medium, code in upper
// case); an exact version match wins over one in another letter case.
bool FindInInventory(const std::vector<VehicleInfo>& vehicles, TaskItem& item) {
  // The item is rewritten only on a full match, so a miss leaves it as typed. A vehicle that
  // matches by name but lacks the version or language does not end the search; a later row with
  // the same name may still have it.
  for (const VehicleInfo& vehicle : vehicles) {
    if (!EqualsNoCase(vehicle.name, item.name)) continue;
    const std::vector<std::string>* codes = nullptr;
    std::string version;
    for (const auto& [name, list] : vehicle.versions) {
      // A match in another letter case is taken only while nothing is chosen, but an exact one
      // replaces it and ends the loop. With "v2.0a" listed before "V2.0A" and "V2.0A" asked for,
      // the first is picked and then replaced by the second.
      if (name == item.version || (!codes && EqualsNoCase(name, item.version))) {
        codes = &list;
        version = name;
        if (name == item.version) break;
      }
    }
    if (!codes) continue;
    for (const std::string& code : *codes) {
      if (EqualsNoCase(code, item.language)) {
        item.name = vehicle.name;
        item.version = version;
        item.language = code;
        return true;
      }
    }
  }
  return false;
}

// An item whose version the journal names as cut midway: not listed, but
// deleting it is the way to clear it (all its languages go, since they
// share its partial files).
bool FindInterrupted(const Journal& journal, TaskItem& item) {
  const std::string name = AsciiLower(item.name);
  for (const JournalEntry& entry : journal.entries) {
    if (entry.deviceProgram || !entry.SameVersion(name, item.version)) continue;
    item.name = entry.name;
    item.version = entry.version;
    if (EqualsNoCase(entry.language, item.language)) item.language = entry.language;
    return true;
  }
  for (const DamagedJournalLine& line : journal.damaged) {
    if (line.name == name && !line.version.empty() && EqualsNoCase(line.version, item.version)) {
      item.name = line.name;
      return true;
    }
  }
  return false;
}

std::string FailureReason(DeleteFailure failure) {
  switch (failure) {
    case DeleteFailure::kNone:
      return {};
    case DeleteFailure::kFilesLeft:
      return "some of its files could not be removed";
    case DeleteFailure::kReadOnly:
      return "the medium is read-only";
    case DeleteFailure::kUnreadable:
      return "its folder cannot be listed (was the medium removed?)";
    case DeleteFailure::kCardChanged:
      return "the medium is no longer the one chosen";
    case DeleteFailure::kUnsafe:
      return "refused";
  }
  return {};
}

// The question goes to standard error, which keeps standard output for results and the JSON
// document. End of input, an empty line or anything but "y" or "yes" in any letter case counts as
// no.
bool AskToGoOn(const CGlobalData& data, const DeviceInfo& medium,
               const std::vector<TaskItem>& items) {
  std::cerr << "Medium " << Shown(medium.serial) << " (" << Shown(medium.root) << "):\n";
  for (const TaskItem& item : items) std::cerr << "  " << Shown(ItemText(item)) << "\n";
  std::cerr << data.LoadString(208, "Delete the selected software?") << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return EqualsNoCase(answer, "y") || EqualsNoCase(answer, "yes");
}

int RunDelete(CGlobalData& data, const DeleteOptions& options, bool json) {
  // Every usage error is reported before the medium is touched.
  std::vector<TaskItem> items;
  bool bad = false;
  for (const std::string& text : options.items) {
    std::optional<TaskItem> item = ParseItem(text);
    if (!item) {
      PrintError(error_code::kUsage,
                 "malformed item \"" + Shown(text) + "\": expected VEHICLE/VERSION/LANG");
      bad = true;
    } else if (EqualsNoCase(item->name, kDisplayProgramFolder)) {
      PrintError(error_code::kUsage, "\"" + Shown(text) +
                                         "\": " + std::string(kDisplayProgramFolder) +
                                         " is the display program and is never deleted");
      bad = true;
    } else {
      item->row = static_cast<int32_t>(items.size());
      items.push_back(std::move(*item));
    }
  }
  if (bad) return kExitUsage;

  const std::optional<DeviceInfo> medium = ChooseMedium(data, options.serial);
  if (!medium) return kExitFailure;
  data.RefreshInventory(medium->serial);
  for (TaskItem& item : items) {
    const std::string asked = ItemText(item);
    if (!FindInInventory(data.vehicles, item) && !FindInterrupted(data.journal, item)) {
      PrintError(
          error_code::kNotInstalled,
          "\"" + Shown(asked) + "\" is not installed on the medium " + Shown(medium->serial));
      bad = true;
    }
  }
  // The command line was fine; the medium does not hold what it names.
  if (bad) return kExitFailure;

  if (!options.yes) {
    if (!isatty(STDIN_FILENO)) {
      PrintError(
          "not deleting without confirmation: standard input is not a terminal (pass --yes)");
      return kExitUsage;
    }
    if (!AskToGoOn(data, *medium, items)) {
      std::cerr << "Nothing deleted.\n";
      return kExitFailure;
    }
  }

  EventQueue<DeleteEvent> target;
  DeletionRunner runner(target, data);
  runner.SetVehiclesPath(DeletionRunner::VehiclesPathFor(medium->root));
  if (const std::optional<dev_t> device = DeletionRunner::DeviceOf(medium->root)) {
    runner.BindToCard(medium->root, *device);
  }
  for (const TaskItem& item : items) runner.deleteQueue.Push(item);
  if (!runner.StartDeleteWorker()) {
    PrintError("could not start the deletion");
    return kExitFailure;
  }

  size_t printed = 0;
  DeleteEvent event;
  for (;;) {
    if (!target.Next(event, 1000)) continue;
    if (event.kind == DeleteEvent::Kind::kStarted && !json) {
      std::cout << data.LoadString(211, "Deleting...") << std::endl;
    }
    // Each finished item in turn, even when the worker has moved on.
    const std::vector<std::string> finished = runner.FinishedItems();
    for (; printed < finished.size(); ++printed) {
      if (!json) std::cout << Shown(finished[printed]) << std::endl;
    }
    if (event.kind == DeleteEvent::Kind::kFinished || event.kind == DeleteEvent::Kind::kFault)
      break;
  }

  // Each item with what became of it, as the run's end tells; one the worker
  // never took was not tried.
  const std::vector<DeleteOutcome>& outcomes = event.outcomes;
  std::vector<std::string> reasons(items.size(), "not tried: the deletion ended before it");
  std::vector<bool> deleted(items.size(), false);
  for (size_t i = 0; i < outcomes.size() && i < items.size(); ++i) {
    deleted[i] = outcomes[i].deleted();
    reasons[i] = FailureReason(outcomes[i].failure);
    if (!outcomes[i].detail.empty()) reasons[i] += ": " + Shown(outcomes[i].detail);
  }
  RecordDeletions(medium->serial, medium->root,
                  AnsiCodePageOf(data.services().languages.systemLanguage), items, deleted, reasons,
                  [](const std::string& warning) { PrintWarning(warning); });
  const bool allDeleted = std::all_of(deleted.begin(), deleted.end(), [](bool d) { return d; });

  if (json) {
    nlohmann::json out = {{"serial", medium->serial},
                          {"root", medium->root},
                          {"finished", event.kind == DeleteEvent::Kind::kFinished && allDeleted},
                          {"deleted", nlohmann::json::array()},
                          {"notDeleted", nlohmann::json::array()}};
    for (size_t i = 0; i < items.size(); ++i) {
      nlohmann::json entry = {
          {"name", items[i].name}, {"version", items[i].version}, {"language", items[i].language}};
      if (!deleted[i]) entry["reason"] = reasons[i];
      out[deleted[i] ? "deleted" : "notDeleted"].push_back(entry);
    }
    PrintJson(out);
  }

  if (allDeleted && event.kind == DeleteEvent::Kind::kFault) {
    PrintError(data.LoadString(209, "Deletion failed.") +
               " The removals could not be written through to the medium.");
    return kExitFailure;
  }
  if (!allDeleted) {
    std::string text = data.LoadString(209, "Deletion failed.") + " Not deleted:";
    for (size_t i = 0; i < items.size(); ++i) {
      if (!deleted[i]) text += "\n  " + Shown(ItemText(items[i])) + ": " + reasons[i];
    }
    PrintError(text);
    return kExitFailure;
  }
  if (!json) std::cout << data.LoadString(210, "Deletion finished.") << std::endl;
  return kExitOk;
}

}  // namespace

void RegisterDeleteCommands(CLI::App& app, Context& context) {
  // Parsing happens after this function has returned, and CLI11 writes into these fields then. The
  // shared pointer, copied into both lambdas, keeps them alive until the command has run.
  auto options = std::make_shared<DeleteOptions>();
  CLI::App* command = app.add_subcommand(
      "delete", "Delete installed vehicle software (one language of one version) from a medium");
  command->add_option("--serial", options->serial,
                      "Serial number of the medium (default: the first medium)");
  command->add_flag("--yes,-y", options->yes, "Do not ask for confirmation");
  command->add_option("items", options->items, "VEHICLE/VERSION/LANG, as `inventory` lists them")
      ->required();
  // Runs only when `delete` was chosen, and merely stores the work. `context` is captured by
  // reference, so it must outlive parsing and the run; its `json` flag is read when the command
  // runs.
  command->callback([&context, options] {
    context.run = [&context, options](CGlobalData& data) {
      return RunDelete(data, *options, context.json);
    };
  });
}

}  // namespace zantor::cli
