#include "online/net_run.h"

#include <algorithm>
#include <utility>

#include "core/messages.h"
#include "online/net_progress_text.h"

namespace zantor {

void NetRun::Clear() {
  packages_.clear();
  queued_ = 0;
  installed_ = 0;
  ended_ = 0;
  currentPackage_.clear();
}

void NetRun::Begin(TaskQueue& pending) {
  Clear();
  Add(pending, false);
}

void NetRun::Retry(TaskQueue& pending) {
  // Old row numbers belong to the previous table; left in place, a report for the retry's row 0
  // could reach the package that had row 0 before.
  for (RunPackage& p : packages_) p.row = -1;
  installed_ = 0;
  currentPackage_.clear();
  Add(pending, true);
}

std::vector<TaskItem> NetRun::FailedDownloads() const {
  std::vector<TaskItem> items;
  for (const RunPackage& p : packages_) {
    if (p.row < 0 || p.state != PackageState::kDownloadFailed) continue;
    items.push_back(TaskItem{p.name, p.version, p.language, "", static_cast<int32_t>(p.row)});
  }
  return items;
}

void NetRun::Add(TaskQueue& pending, bool retry) {
  std::vector<TaskItem> items;
  TaskItem item;
  while (pending.Take(item)) items.push_back(item);
  for (const TaskItem& i : items) {
    pending.Push(i);
    RunPackage* known = nullptr;
    if (retry) {
      for (RunPackage& p : packages_) {
        if (p.name == i.name && p.version == i.version && p.language == i.language) known = &p;
      }
    }
    if (known == nullptr) {
      RunPackage added;
      added.name = i.name;
      added.version = i.version;
      added.language = i.language;
      packages_.push_back(std::move(added));
      known = &packages_.back();
    }
    known->row = i.row;
    known->state = PackageState::kQueued;
    known->detail.clear();
    known->attemptReason = Reason{};
    known->reused = false;
    known->ended = 0;
  }
  queued_ = static_cast<int>(items.size());
}

RunPackage* NetRun::AtRow(int64_t row) {
  return const_cast<RunPackage*>(std::as_const(*this).PackageAt(row));
}

const RunPackage* NetRun::PackageAt(int64_t row) const {
  if (row < 0) return nullptr;
  for (const RunPackage& p : packages_) {
    if (p.row == row) return &p;
  }
  return nullptr;
}

std::vector<RunPackage> NetRun::Ended() const {
  std::vector<RunPackage> ended;
  for (const RunPackage& p : packages_) {
    if (p.ended > 0) ended.push_back(p);
  }
  std::ranges::sort(ended, {}, &RunPackage::ended);
  return ended;
}

void NetRun::OnItemStatus(int64_t code, int64_t row, const SoftwareTable& table) {
  RunPackage* package = AtRow(row);
  switch (code) {
    case ITEM_DOWNLOADING:
      if (package) package->state = PackageState::kDownloading;
      break;
    case ITEM_DOWNLOADED:
      if (package) package->state = PackageState::kDownloaded;
      break;
    case ITEM_ALREADY_DOWNLOADED:
      if (package) {
        package->state = PackageState::kDownloaded;
        package->reused = true;
      }
      break;
    case ITEM_DOWNLOAD_FAILED:
      // Each failed attempt says so; the last one leaves the package failed.
      if (package) {
        package->state = PackageState::kDownloadFailed;
        package->cause = FailureCause::kDownloadFailed;
      }
      break;
    case ITEM_INSTALLING:
      if (package) package->state = PackageState::kInstalling;
      if (row >= 0 && static_cast<size_t>(row) < table.size()) {
        currentPackage_ = PackageLabel(table.rows()[static_cast<size_t>(row)]);
      }
      break;
    case ITEM_INSTALLED:
      if (package) {
        package->state = PackageState::kInstalled;
        End(*package);
      }
      // Counted whatever the row: the package is on the medium.
      ++installed_;
      currentPackage_.clear();
      break;
    case ITEM_INSTALL_FAILED:
      if (package) {
        package->state = PackageState::kInstallFailed;
        package->cause = FailureCause::kDamaged;
        End(*package);
      }
      break;
    default:
      break;
  }
}

// The cause given here stands only if it arrives after ITEM_INSTALL_FAILED, which sets kDamaged;
// `detail` survives either order.
void NetRun::NoteInstallFailure(int64_t row, FailureCause cause, const std::string& detail) {
  if (RunPackage* package = AtRow(row)) {
    package->state = PackageState::kInstallFailed;
    package->cause = cause;
    package->detail = detail;
  }
}

void NetRun::NoteDownloadFailure(int64_t row, const std::string& detail) {
  if (RunPackage* package = AtRow(row)) {
    package->state = PackageState::kDownloadFailed;
    package->cause = FailureCause::kDownloadFailed;
    package->detail = detail;
  }
}

void NetRun::NoteAttemptReason(int64_t row, const Reason& reason) {
  if (reason.empty()) return;
  if (RunPackage* package = AtRow(row)) package->attemptReason = reason;
}

void NetRun::GiveUpDownload(int64_t row, const std::string& detail) {
  if (RunPackage* package = AtRow(row)) {
    package->state = PackageState::kDownloadFailed;
    package->cause = FailureCause::kDownloadFailed;
    package->detail = detail;
    End(*package);
  }
}

void NetRun::FailUnfinished(FailureCause cause, const std::string& detail) {
  for (RunPackage& p : packages_) {
    if (p.state == PackageState::kInstalled || p.state == PackageState::kDownloadFailed ||
        p.state == PackageState::kInstallFailed) {
      continue;
    }
    p.state = PackageState::kInstallFailed;
    p.cause = cause;
    p.detail = detail;
    End(p);
  }
  currentPackage_.clear();
}

std::vector<PackageOutcome> NetRun::Outcomes() const {
  std::vector<PackageOutcome> out;
  for (const RunPackage& p : packages_) {
    PackageOutcome o{p.name + " " + p.version + " " + p.language};
    o.done = p.state == PackageState::kInstalled;
    const bool failed =
        p.state == PackageState::kDownloadFailed || p.state == PackageState::kInstallFailed;
    // A package the run never got to was stopped before it was tried.
    o.cause = failed ? p.cause : FailureCause::kNotTried;
    if (failed) o.detail = p.detail;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace zantor
