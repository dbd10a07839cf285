// One update run of the online view or of the command line's online update,
// kept apart from the widgets and the printing: the packages it queued, what
// became of each as the workers report, the counts the view draws and the
// package being installed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/task_queue.h"
#include "install/run_outcome.h"
#include "online/failure_reason.h"
#include "online/software_table.h"

namespace zantor {

enum class PackageState {
  kQueued,
  kDownloading,
  kDownloaded,
  kInstalling,
  kInstalled,
  kDownloadFailed,
  kInstallFailed,
};

struct RunPackage {
  std::string name;  // as the table shows it (lower case)
  std::string version;
  std::string language;
  int64_t row = -1;  // in the table of the current pass; -1 once out of it
  PackageState state = PackageState::kQueued;
  FailureCause cause = FailureCause::kNotTried;  // for the failed states
  std::string detail;
  // The cause of the last failed download attempt of this pass, in the
  // worker's terms, for a program that words each attempt itself.
  Reason attemptReason{};
  bool reused = false;  // a complete copy in the DownLoad folder was used
  // Its place in the order the packages ended (installed, install failed,
  // download given up), from 1; 0 while it has not ended.
  int ended = 0;
};

class NetRun {
 public:
  // A new run over the items of `pending` (read through and put back, in
  // order); nothing of an earlier run is kept.
  void Begin(TaskQueue& pending);
  // A retry pass over the items of `pending`: their rows are those of the
  // retry table. Packages not retried keep what became of them.
  void Retry(TaskQueue& pending);
  void Clear();
  bool empty() const { return packages_.empty(); }

  // A row's status (ITEM_*, as ItemStatusOf gives it): the package's state, the counts and
  // the package being installed. `table` names a row the run did not queue.
  void OnItemStatus(int64_t code, int64_t row, const SoftwareTable& table);
  // Why the install of a row failed, or why its download was given up.
  void NoteInstallFailure(int64_t row, FailureCause cause, const std::string& detail);
  void NoteDownloadFailure(int64_t row, const std::string& detail);
  // Why an attempt at a row's download failed, as the worker tells it: with
  // the attempt's failure, or with the next attempt's start when the attempt
  // got no answer at all. An empty reason changes nothing.
  void NoteAttemptReason(int64_t row, const Reason& reason);
  // The download of a row was given up for good. The engine's failed queue
  // says so also where the last status of the row was no failure (a silent
  // last attempt), so this ends the package whatever its state.
  void GiveUpDownload(int64_t row, const std::string& detail);
  // The install worker ended before the run did: every package that is
  // neither installed nor given up fails with `cause`.
  void FailUnfinished(FailureCause cause, const std::string& detail);

  int queued() const { return queued_; }
  int installed() const { return installed_; }
  const std::string& currentPackage() const { return currentPackage_; }
  void ClearCurrentPackage() { currentPackage_.clear(); }
  const std::vector<RunPackage>& packages() const { return packages_; }
  // The package at `row` of the current pass, or none.
  const RunPackage* PackageAt(int64_t row) const;
  // The packages that have ended, in the order they did.
  std::vector<RunPackage> Ended() const;

  // The packages of the current pass whose download was given up, in the
  // order of the pass, each with its row: what a retry takes again.
  std::vector<TaskItem> FailedDownloads() const;

  // One outcome per package of the run, named "name version language".
  std::vector<PackageOutcome> Outcomes() const;

 private:
  RunPackage* AtRow(int64_t row);
  void Add(TaskQueue& pending, bool retry);
  void End(RunPackage& package) { package.ended = ++ended_; }

  std::vector<RunPackage> packages_;
  int queued_ = 0;
  int installed_ = 0;
  int ended_ = 0;  // how many packages have ended so far
  std::string currentPackage_;
};

}  // namespace zantor
