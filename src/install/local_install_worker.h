// The local install worker: hands the packages the user checked, one after
// the other, to the installer for the media chosen when the run starts, and
// reports through callbacks how far it has got and, at the end, what became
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
#include <vector>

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

// Called in this order per package: setCurrentPackage, setProgressRange,
// setPhase and setProgressPosition as the install goes on, cardPackageDone
// (per medium), packageDone; then setCurrentPackage with an empty name and
// finished. The view forwards them to its thread. Every
// callback may be empty. setPhase and setProgressPosition come from the
// worker thread, the installer's helper thread or the media's copier
// threads, one call at a time; the others from the worker thread.
struct LocalInstallCallbacks {
  std::function<void(const std::string& fileName)> setCurrentPackage;  // empty: none
  // The package's size times the number of media; position goes to 0.
  std::function<void(uint64_t maximum)> setProgressRange;
  // The package's share of the whole install onto all media (unpacking,
  // copying and reading back, by bytes) scaled to the range.
  std::function<void(uint64_t position)> setProgressPosition;
  // The stage the install has reached (unpacking, copying, writing, checking);
  // with several media, the stage one of them has just reached.
  std::function<void(InstallPhase phase)> setPhase;
  // What became of the package on one medium (error kNone: installed); a
  // medium the run no longer reaches gets kCancelled.
  std::function<void(const LocalCard& card, const LocalPackage& package,
                     const InstallFailure& failure)>
      cardPackageDone;
  // Why a package was not installed (on the first medium that lacks it);
  // called just before its packageDone. A package the run did not reach gets
  // kCancelled and no packageDone.
  std::function<void(const LocalPackage& package, const InstallFailure& failure)> packageFailed;
  std::function<void(const LocalPackage& package, bool installed)> packageDone;  // on every medium
  // The run's last call, on every way out, with what it did.
  std::function<void(const LocalInstallResult& result)> finished;
};

// The run itself, on the calling thread. Each card is opened once, at the
// start (see OpenCardTarget); a card that goes gets nothing more. `stop`
// (may be null) is checked before each package.
LocalInstallResult RunLocalInstall(const LocalInstallJob& job,
                                   const LocalInstallCallbacks& callbacks,
                                   const std::function<bool()>& stopRequested = {});

// Runs RunLocalInstall on a thread of its own. The job and the callbacks are
// held in state shared with the thread, so they stay valid until it ends.
// Start, Running, Join and Detach are for the owner's thread; RequestStop may
// also be called from a callback.
class LocalInstallWorker {
 public:
  LocalInstallWorker();
  // Requests a stop and waits for the thread. Do not destroy the worker on a
  // thread that must serve its callbacks while it waits (or call Detach first).
  ~LocalInstallWorker();
  LocalInstallWorker(const LocalInstallWorker&) = delete;
  LocalInstallWorker& operator=(const LocalInstallWorker&) = delete;

  // False when a run is still going or the thread cannot be started; then no
  // callback is called, and the owner re-enables its buttons itself.
  bool Start(LocalInstallJob job, LocalInstallCallbacks callbacks);
  // No further package is started; the one being installed is finished.
  void RequestStop();
  // True from Start until the run has called `finished`.
  bool Running() const;
  // Waits for the thread to end (no-op when none). Never from a callback.
  void Join();
  // Waits at most `bound` for the run to end; true when it has (or none
  // runs). Only for a run that no longer waits for its owner's thread (a
  // stopped one shows no message), else it waits out the bound.
  bool WaitForEnd(std::chrono::milliseconds bound);
  // Requests a stop and lets the thread end on its own; callbacks that have
  // not started yet are no longer called.
  void Detach();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace zantor
