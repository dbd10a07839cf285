// `local scan` and `local install`: the local update from a folder of package
// files, as the local update view does it: scan, all packages checked (or
// those named), then the local install worker onto the chosen medium.

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "cli/commands.h"
#include "cli/install_failure.h"
#include "cli/interrupt.h"
#include "cli/local_parts.h"
#include "cli/progress.h"
#include "core/size_text.h"
#include "install/local_install_worker.h"
#include "install/local_source.h"
#include "install/local_space.h"
#include "install/run_outcome.h"
#include "install/service_records.h"
#include "platform/codepage.h"
#include "platform/volume.h"

namespace zantor::cli {

using local::InstallOptions;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct ScanOptions {
  std::string folder;
  bool all = false;  // --json lists the unusable files too
};

// Shown when the language module lacks the string.
std::string MessageText(const CGlobalData& data, unsigned id) {
  switch (id) {
    case kStringNoMedium:
      return data.LoadString(id, "No device medium is connected.");
    case kStringNothingChecked:
      return data.LoadString(id, "No package is selected.");
    case kStringUpdateDone:
      return data.LoadString(id, "The update is complete.");
    case kStringNotInstalled:
      return data.LoadString(id, "Not installed.");
    default:
      return data.LoadString(id);
  }
}

// The folder must exist: an empty list from a mistyped path would look like
// a folder without packages.
bool Scan(CGlobalData& data, const std::string& folder, LocalPackageSource& source) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    PrintError(error_code::kNoFolder, "no such folder: " + Shown(folder));
    return false;
  }
  // The package paths carry the folder's own name (the installer looks for
  // the device program's folder name in them), so "." must become that name.
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) {
    PrintError("cannot resolve the folder " + Shown(folder) + ": " + ec.message());
    return false;
  }
  source.ScanPackageFolder(absolute.lexically_normal(), data.services().languages.systemLanguage);
  return true;
}

int RunScan(CGlobalData& data, const Context& context, const ScanOptions& options) {
  LocalPackageSource source;
  if (!Scan(data, options.folder, source)) return kExitFailure;
  const auto reason = [&data](PackageProblem problem) {
    return data.LoadString(PackageProblemStringId(problem), PackageProblemEnglish(problem));
  };
  // What scripts read stays on standard output; the files left out go to
  // standard error, after it.
  const auto tellUnusable = [&] {
    std::fflush(stdout);
    for (const UnusableFile& file : source.unusableFiles) {
      std::fprintf(stderr, "%s: not a valid package: %s\n",
                   Shown(file.path.filename().string()).c_str(), reason(file.problem).c_str());
    }
  };
  if (context.json) {
    Json list = Json::array();
    for (const LocalPackage& p : source.localPackages) {
      list.push_back({{"path", p.path.string()},
                      {"title", p.title},
                      {"infoText", p.infoText},
                      {"size", p.size}});
    }
    if (options.all) {
      for (const UnusableFile& file : source.unusableFiles) {
        list.push_back(
            {{"path", file.path.string()}, {"valid", false}, {"reason", reason(file.problem)}});
      }
    }
    PrintJson(list);
    if (!options.all) tellUnusable();
    return kExitOk;
  }
  if (source.localPackages.empty()) {
    std::printf("No valid package in %s\n", Shown(options.folder).c_str());
  }
  for (const LocalPackage& p : source.localPackages) {
    std::printf("%-32s %10s  %-10s  %s\n", Shown(p.title).c_str(),
                SizeText(static_cast<int64_t>(p.size)).c_str(), Shown(p.infoText).c_str(),
                Shown(p.path.filename().string()).c_str());
  }
  tellUnusable();
  return kExitOk;
}

// Prints what the worker reports, on the worker's threads: a bar per
// package on standard error, the closing message on standard output (errors
// on standard error). A run onto several media prints one line per medium
// and package as each package ends. With --json only the closing document
// is printed, with why each package failed on each medium.
class InstallPrinter : public LocalInstallEventSink {
 public:
  InstallPrinter(const CGlobalData& data, bool severalMedia, bool json)
      : data_(data), several_(severalMedia), json_(json) {}

  void Deliver(LocalInstallEvent event) override {
    std::visit([this](const auto& e) { On(e); }, event);
  }

  // What the run did, once it has ended.
  const LocalInstallResult& result() const { return result_; }
  // --json: why each package failed on each medium ("serial\nfile").
  const std::map<std::string, Json>& reasons() const { return reasons_; }

  // The closing message of a run that was not stopped: on standard output
  // when every package was installed, else on standard error with the
  // packages that were not (with several media the table names them).
  void PrintEnd(const LocalInstallResult& result) const {
    if (result.stopped) return;
    if (result.noMedium) return PrintError(MessageText(data_, kStringNoMedium));
    if (result.outcomes.empty()) return PrintError(MessageText(data_, kStringNothingChecked));
    if (result.failed.empty()) {
      std::printf("%s\n", MessageText(data_, kStringUpdateDone).c_str());
      return;
    }
    if (several_) return;
    std::string text = MessageText(data_, kStringNotInstalled);
    for (const fs::path& path : result.failed) text += "\n  " + Shown(path.filename().string());
    PrintError(text);
  }

 private:
  void On(const LocalPackageStarted& e) {
    if (json_) return;
    bar_ = std::make_unique<ProgressBar>(e.package.path.filename().string(), e.maximum);
    position_ = 0;
  }
  // The position is the package's share of its whole install, so the bar
  // shows the stage rather than a byte count.
  void On(const LocalPosition& e) {
    position_ = e.position;
    if (bar_) bar_->Update(e.position);
  }
  void On(const LocalPhase& e) {
    if (!bar_) return;
    bar_->SetPhase(MessageText(data_, PhaseStringId(e.phase)));
    bar_->Update(position_);
  }
  void On(const LocalPackageFailed& e) {
    if (!json_) reason_ = InstallFailureText(e.failure);
  }
  void On(const LocalCardPackageDone& e) {
    const InstallFailure& failure = e.failure;
    if (json_) {
      if (failure.error == InstallError::kNone || failure.error == InstallError::kCancelled) return;
      reasons_[e.card.serial + "\n" + e.package.path.filename().string()] =
          InstallFailureText(failure);
      return;
    }
    if (!failure.cacheOnlyCheck.empty() && !cacheNoted_) {
      cacheNoted_ = true;
      PrintWarning("the files were checked against the computer's cache, not the card (" +
                   Shown(failure.cacheOnlyCheck) +
                   "); a user who may read the card's device node gets the full check");
    }
    if (!several_) return;
    const std::string name = Shown(e.package.path.filename().string());
    std::string line = Shown(e.card.serial) + "  " + name + "  ";
    line += failure.error == InstallError::kNone
                ? "installed"
                : "NOT installed: " + (failure.error == InstallError::kCancelled
                                           ? std::string("not tried (the card is gone)")
                                           : InstallFailureText(failure));
    lines_.push_back(line);
  }
  void On(const LocalPackageDone& e) {
    if (json_) return;
    if (bar_) bar_->Finish(e.installed ? "installed" : "NOT installed");
    bar_.reset();
    if (several_) {
      // After the bar's line, so the two never mix.
      for (const std::string& line : lines_) std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    } else if (!reason_.empty()) {
      PrintError(Shown(e.package.path.filename().string()) + ": " + reason_);
    }
    lines_.clear();
    reason_.clear();
  }
  void On(const LocalInstallFinished& e) { result_ = e.result; }

  const CGlobalData& data_;
  const bool several_;
  const bool json_;
  std::string reason_;
  bool cacheNoted_ = false;  // the cache-only check was said once
  uint64_t position_ = 0;
  std::vector<std::string> lines_;
  std::unique_ptr<ProgressBar> bar_;
  LocalInstallResult result_;
  std::map<std::string, Json> reasons_;
};

// Per medium: how many packages it got, and whether it got them all. Two
// cards may carry one serial: the mount point tells them apart.
void PrintCardTable(const LocalInstallResult& result) {
  std::printf("\n%-14s %-24s %9s %6s  %s\n", "CARD", "MOUNT POINT", "INSTALLED", "FAILED",
              "RESULT");
  for (const CardResult& card : result.cards) {
    size_t done = 0;
    for (const PackageOutcome& o : card.outcomes) done += o.done ? 1 : 0;
    std::printf("%-14s %-24s %9zu %6zu  %s\n", Shown(card.card.serial).c_str(),
                Shown(card.card.root).c_str(), done, card.outcomes.size() - done,
                card.AllInstalled() ? "updated" : "NOT updated");
  }
}

// Every medium's result, with each package's and the reason of a failure.
Json ResultJson(const LocalInstallResult& result, const std::map<std::string, Json>& reasons,
                bool ok) {
  Json cards = Json::array();
  for (const CardResult& card : result.cards) {
    Json packages = Json::array();
    for (const PackageOutcome& o : card.outcomes) {
      Json package = {{"package", o.name}, {"installed", o.done}};
      if (!o.done) {
        const auto reason = reasons.find(card.card.serial + "\n" + o.name);
        package["reason"] = reason != reasons.end() ? reason->second : Json("not tried");
      }
      packages.push_back(package);
    }
    cards.push_back({{"serial", card.card.serial},
                     {"root", card.card.root},
                     {"updated", card.AllInstalled()},
                     {"packages", packages}});
  }
  return {{"ok", ok}, {"cards", cards}};
}

}  // namespace

namespace local {

std::shared_ptr<LocalInstallEventSink> MakeInstallPrinter(const CGlobalData& data,
                                                          bool severalMedia, bool json) {
  return std::make_shared<InstallPrinter>(data, severalMedia, json);
}

std::optional<std::string> RoomRefusal(CGlobalData& data, const InstallOptions& options,
                                       const LocalInstallJob& job) {
  std::vector<CardRoom> rooms;
  std::vector<LocalCard> cards = job.cards;
  if (cards.empty()) cards.push_back({job.deviceSerial, job.deviceRoot});
  rooms.reserve(cards.size());
  std::vector<std::filesystem::path> paths;
  for (const LocalPackage& p : job.packages) paths.push_back(p.path);
  for (const LocalCard& card : cards) {
    rooms.push_back({card.serial, IsReadOnlyVolume(card.root), FreeBytes(card.root),
                     BytesOfPackagesOnCard(paths, card.root)});
  }
  uint64_t needed = 0;
  for (const LocalPackage& p : job.packages) needed += p.size;
  const RoomCheck check = CheckCardRoom(needed, rooms);
  if (check.ok()) return std::nullopt;
  std::string reason =
      check.problem == RoomProblem::kReadOnly
          ? data.LoadString(kStringCardReadOnly, "The card is read-only.")
          : FormatText(data.LoadString(kStringCardTooSmall, "%1 more space needed."),
                       {SizeText(static_cast<int64_t>(check.missingBytes))});
  InstallFailure refusal;
  refusal.error = check.problem == RoomProblem::kReadOnly ? InstallError::kReadOnlyMedium
                                                          : InstallError::kMediumTooSmall;
  CardRecorder recorder(
      options.folder, !options.noVerify, AnsiCodePageOf(data.services().languages.systemLanguage),
      [&reason](const InstallFailure&) { return reason; },
      [](const std::string& warning) { PrintWarning(warning); });
  for (const LocalCard& card : cards) {
    if (card.serial != check.serial) continue;
    recorder.Before(card.serial, card.root);
    for (const LocalPackage& p : job.packages) recorder.LocalPackageDone(card, p, refusal, false);
  }
  return FormatText(data.LoadString(kStringOnCard, "Card %1: %2"), {check.serial, reason});
}

}  // namespace local

namespace {

int RunInstall(CGlobalData& data, const InstallOptions& options, bool json) {
  LocalPackageSource source;
  if (!Scan(data, options.folder, source)) return kExitFailure;

  if (source.localPackages.empty()) {
    PrintError(error_code::kNoPackage, "no valid package in " + Shown(options.folder));
    return kExitFailure;
  }
  LocalInstallJob job;
  if (options.only.empty()) {
    job.packages = source.localPackages;  // all start checked, as in the view
  } else {
    const std::set<std::string> wanted(options.only.begin(), options.only.end());
    std::set<std::string> found;
    for (const LocalPackage& p : source.localPackages) {
      if (wanted.count(p.title) != 0) {
        job.packages.push_back(p);
        found.insert(p.title);
      }
    }
    // A mistyped title installs nothing rather than part of what was meant.
    bool missing = false;
    for (const std::string& title : wanted) {
      if (found.count(title) == 0) {
        PrintError(error_code::kNoPackage,
                   "no package titled \"" + Shown(title) + "\" in " + Shown(options.folder));
        missing = true;
      }
    }
    if (missing) return kExitFailure;
  }

  if (options.watch) return local::RunStation(data, options, job.packages, json);

  bool refused = false;
  if (options.allMedia) {
    // The installer writes the serial into a device program's configuration;
    // a medium without one is left out, and the user is told why.
    for (const DeviceInfo& device : data.deviceList) {
      if (device.serial.empty()) {
        PrintError("the medium at " + Shown(device.root) +
                   " has no serial number (its Velmora/cfg.ini has no readable \"SN=\" line); "
                   "nothing is installed onto it");
        refused = true;
        continue;
      }
      job.cards.push_back({device.serial, device.root});
    }
    if (job.cards.empty()) {
      if (!refused) PrintError(error_code::kNoMedium, "no device medium found");
      return kExitFailure;
    }
  } else {
    std::optional<DeviceInfo> medium = ChooseMedium(data, options.serial);
    if (!medium) return kExitFailure;
    // The installer writes the serial into a device program's configuration;
    // a medium without one is refused, and the user is told why.
    if (medium->serial.empty()) {
      PrintError("the medium at " + Shown(medium->root) +
                 " has no serial number (its Velmora/cfg.ini has no readable \"SN=\" line); "
                 "nothing was installed");
      return kExitFailure;
    }
    job.deviceSerial = medium->serial;
    job.deviceRoot = medium->root;
  }
  // Refused before any copy, as the view refuses: a read-only card, or one
  // without room for the packages.
  if (const std::optional<std::string> refusal = local::RoomRefusal(data, options, job)) {
    PrintError(*refusal + " Nothing was installed.");
    return kExitFailure;
  }
  job.verify = !options.noVerify;
  InterruptGuard interrupt;
  job.cancelRequested = [] { return InterruptGuard::Requested(); };

  const bool several = job.cards.size() > 1;
  auto printer = std::make_shared<InstallPrinter>(data, several, json);
  std::shared_ptr<LocalInstallEventSink> events = RecordLocalRun(
      job, printer, AnsiCodePageOf(data.services().languages.systemLanguage),
      [] { return InterruptGuard::Requested(); }, InstallFailureText,
      [](const std::string& warning) { PrintWarning(warning); });
  LocalInstallWorker worker;
  if (!worker.Start(std::move(job), std::move(events))) {
    PrintError("cannot start the install");
    return kExitFailure;
  }
  worker.Join();
  const LocalInstallResult& result = printer->result();
  if (InterruptGuard::Requested()) return InterruptGuard::ExitCode();
  if (!json) printer->PrintEnd(result);
  const bool ok = result.AllInstalled() && !refused;
  if (json) {
    PrintJson(ResultJson(result, printer->reasons(), ok));
  } else if (several) {
    PrintCardTable(result);
  }
  return ok ? kExitOk : kExitFailure;
}

}  // namespace

void RegisterLocalCommands(CLI::App& app, Context& context) {
  CLI::App* local = app.add_subcommand("local", "Local update from a folder of package files");
  local->require_subcommand(1, 1);

  auto scan = std::make_shared<ScanOptions>();
  CLI::App* scanCommand =
      local->add_subcommand("scan", "List the valid packages of FOLDER with title and size");
  scanCommand->add_option("FOLDER", scan->folder, "Folder holding the package files")->required();
  scanCommand->add_flag("--all", scan->all,
                        "With --json, also list each unusable .zip file as "
                        "{\"path\", \"valid\": false, \"reason\"}");
  scanCommand->callback([&context, scan] {
    context.run = [&context, scan](CGlobalData& data) { return RunScan(data, context, *scan); };
  });

  auto install = std::make_shared<InstallOptions>();
  auto serial = std::make_shared<std::string>();
  CLI::App* installCommand = local->add_subcommand(
      "install", "Install the valid packages of FOLDER (all, or those --only names) onto a medium");
  installCommand->add_option("FOLDER", install->folder, "Folder holding the package files")
      ->required();
  CLI::Option* serialOption = installCommand->add_option(
      "--serial", *serial, "Serial number of the medium (default: the first)");
  installCommand
      ->add_flag("--all-media", install->allMedia,
                 "Install onto every connected medium at once (each package is unpacked once)")
      ->excludes(serialOption);
  installCommand
      ->add_flag("--watch", install->watch,
                 "Station mode: install onto every card already in and every card put in, one "
                 "line per card, eject each when done; Ctrl+C ends with a summary")
      ->excludes(serialOption)
      ->excludes("--all-media");
  installCommand->add_option("--only", install->only,
                             "Install only the packages with these titles (repeatable)");
  installCommand->add_flag(
      "--no-verify", install->noVerify,
      "Do not read the installed files back from the medium to check them (faster, but a "
      "worn or counterfeit card goes unnoticed)");
  installCommand->callback([&context, install, serial, serialOption] {
    if (serialOption->count() > 0) install->serial = *serial;
    context.run = [&context, install](CGlobalData& data) {
      return RunInstall(data, *install, context.json);
    };
  });
}

}  // namespace zantor::cli
