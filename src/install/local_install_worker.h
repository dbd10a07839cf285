// The local install worker: hands the packages the user checked, one after
// the other, to the installer for the media chosen when the run starts, and
// reports through typed events how far it has got and, at the end, what became
// of each package. What the user is then shown (the closing message, the
// pause before it, the buttons) is the caller's choice.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/event_sink.h"
#include "install/installer.h"
#include "install/local_source.h"
#include "install/run_outcome.h"

namespace zantor {

struct LocalInstallResult {
  // With several media, a package counts as installed once every medium has
  // it, and as failed when any one lacks it.
  std::vector<std::filesystem::path> installed;  // in install order
  std::vector<std::filesystem::path> failed;     // not installed (nothing or only a part copied)
  bool noMedium = false;  // no medium, or one without serial or root: nothing was tried
  bool stopped = false;   // a stop request ended the run before every package was tried
  // Every package handed in, in order, with what became of it; a package the
  // run never reached (stopped, or the card went) is kNotTried.
  std::vector<PackageOutcome> outcomes;
  // Every medium of the run with what became of each package on it.
  std::vector<CardResult> cards;
  // 1 when at least one package was installed, else 0.
  int Value() const { return installed.empty() ? 0 : 1; }
  // Every package handed in was installed (and there was at least one).
  bool AllInstalled() const { return !installed.empty() && failed.empty() && !stopped; }
};

// Everything the worker needs, taken once at its start, so a change of the
// selected medium during the run does not redirect it.
struct LocalInstallJob {
  std::string deviceSerial;
  std::string deviceRoot;  // mount point of the medium, ending in "/"
  // A run onto several media at once; when not empty these are the run's
  // media and deviceSerial and deviceRoot are not used. Each package is
  // unpacked once and copied onto them in parallel (InstallPackageOnto); a
  // medium that is pulled gets nothing more, the others go on.
  std::vector<LocalCard> cards;
  std::vector<LocalPackage> packages;  // the checked packages, in list order
  // Polled during each package (may be empty; also from a second thread).
  // True abandons the package under way (nothing more of it reaches the
  // medium; its staging folder and temporary files are removed) and ends the
  // run as stopped.
  std::function<bool()> cancelRequested;
  // Read every installed package back from the medium (InstallVariant::verify).
  bool verify = true;
};

// What the worker reports, in this order per package: LocalPackageStarted,
// LocalPhase and LocalPosition as the install goes on, LocalCardPackageDone
// (per medium), LocalPackageFailed (when it was not installed),
// LocalPackageDone; then, on every way out, LocalInstallFinished. The view
// hands them to its thread. LocalPhase and LocalPosition come from the
// worker thread, the installer's helper thread or the media's copier
// threads, one at a time; the others from the worker thread.
struct LocalPackageStarted {
  LocalPackage package;
  // The bar's range for it: its size times the number of media; the
  // position goes to 0.
  uint64_t maximum = 0;
};
// The stage the install has reached (unpacking, copying, writing, checking);
// with several media, the stage one of them has just reached.
struct LocalPhase {
  InstallPhase phase = InstallPhase::kUnpacking;
};
// The package's share of the whole install onto all media (unpacking,
// copying and reading back, by bytes) scaled to its range.
struct LocalPosition {
  uint64_t position = 0;
};
// What became of the package on one medium (error kNone: installed); a
// medium the run no longer reaches gets kCancelled.
struct LocalCardPackageDone {
  LocalCard card;
  LocalPackage package;
  InstallFailure failure;
};
// Why a package was not installed (on the first medium that lacks it);
// just before its LocalPackageDone. A package the run did not reach gets
// kCancelled and no LocalPackageDone.
struct LocalPackageFailed {
  LocalPackage package;
  InstallFailure failure;
};
// On every medium.
struct LocalPackageDone {
  LocalPackage package;
  bool installed = false;
};
// The run's last event, with what it did; no package is under way any more.
struct LocalInstallFinished {
  LocalInstallResult result;
};

using LocalInstallEvent =
    std::variant<LocalPackageStarted, LocalPhase, LocalPosition, LocalCardPackageDone,
                 LocalPackageFailed, LocalPackageDone, LocalInstallFinished>;
using LocalInstallEventSink = EventSink<LocalInstallEvent>;

// The run itself, on the calling thread. Each card is opened once, at the
// start (see OpenCardTarget); a card that goes gets nothing more. `stop`
// (may be null) is checked before each package.
// `stopRequested` (may be empty) is checked before each package; `events`
// may be null.
LocalInstallResult RunLocalInstall(const LocalInstallJob& job, LocalInstallEventSink* events,
                                   const std::function<bool()>& stopRequested = {});

// Runs RunLocalInstall on a thread of its own. The job and the sink are held
// in state shared with the thread, so they stay valid until it ends. Start,
// Running, Join and Detach are for the owner's thread; RequestStop may also
// be called from the sink.
class LocalInstallWorker {
 public:
  LocalInstallWorker();
  // Requests a stop and waits for the thread. Do not destroy the worker on a
  // thread that must serve its sink while it waits (or call Detach first).
  ~LocalInstallWorker();
  LocalInstallWorker(const LocalInstallWorker&) = delete;
  LocalInstallWorker& operator=(const LocalInstallWorker&) = delete;

  // False when a run is still going or the thread cannot be started; then no
  // event is delivered, and the owner re-enables its buttons itself. `events`
  // may be null.
  bool Start(LocalInstallJob job, std::shared_ptr<LocalInstallEventSink> events);
  // No further package is started; the one being installed is finished.
  void RequestStop();
  // True from Start until the run has delivered LocalInstallFinished.
  bool Running() const;
  // Waits for the thread to end (no-op when none). Never from the sink.
  void Join();
  // Waits at most `bound` for the run to end; true when it has (or none
  // runs). Only for a run that no longer waits for its owner's thread (a
  // stopped one shows no message), else it waits out the bound.
  bool WaitForEnd(std::chrono::milliseconds bound);
  // Requests a stop and lets the thread end on its own; events not yet
  // delivered are dropped.
  void Detach();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace zantor
