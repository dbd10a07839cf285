#include "install/local_install_worker.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "install/card_target.h"
#include "install/installer.h"
#include "platform/mutex.h"

namespace zantor {
namespace {

void Tell(LocalInstallEventSink* events, LocalInstallEvent event) {
  if (events != nullptr) events->Deliver(std::move(event));
}

// The worker thread's sink: once the run is detached, nothing more reaches
// an owner that may be gone.
class SilencedSink : public LocalInstallEventSink {
 public:
  SilencedSink(std::shared_ptr<LocalInstallEventSink> next, const std::atomic<bool>& silenced)
      : next_(std::move(next)), silenced_(silenced) {}
  void Deliver(LocalInstallEvent event) override {
    if (next_ && !silenced_) next_->Deliver(std::move(event));
  }

 private:
  const std::shared_ptr<LocalInstallEventSink> next_;
  const std::atomic<bool>& silenced_;
};

// One medium of the run, opened once at its start.
struct CardRun {
  LocalCard card;
  CardTarget target;
  bool gone = false;  // pulled or swapped: it gets nothing more
};

InstallFailure FailureOf(InstallError error) {
  InstallFailure failure;
  failure.error = error;
  return failure;
}

// One run: its cards, opened once, and what became of each package.
class LocalRun {
 public:
  LocalRun(const LocalInstallJob& job, LocalInstallEventSink* events)
      : job_(job), events_(events) {}

  // Opens the job's cards; false when a card lacks its serial or root.
  bool Open() {
    std::vector<LocalCard> cards = job_.cards;
    if (cards.empty() && !job_.deviceSerial.empty() && !job_.deviceRoot.empty()) {
      cards.push_back({job_.deviceSerial, job_.deviceRoot});
    }
    const bool noMedium =
        cards.empty() || std::any_of(cards.begin(), cards.end(), [](const LocalCard& c) {
          return c.serial.empty() || c.root.empty();
        });
    if (noMedium) {
      result_.noMedium = true;
      return false;
    }
    runs_.reserve(cards.size());
    for (const LocalCard& card : cards) {
      runs_.push_back({card, OpenCardTarget(card.root, card.serial)});
      result_.cards.push_back({card, {}});
    }
    return true;
  }

  // Installs package `index` onto every card still in the run.
  void Install(size_t index) {
    const LocalPackage& package = job_.packages[index];
    const uint64_t maximum = package.size * runs_.size();
    Tell(events_, LocalPackageStarted{package, maximum});
    // A medium that went gets nothing more; the installer looks at the others.
    std::vector<InstallFailure> failures(runs_.size(), FailureOf(InstallError::kCancelled));
    std::vector<InstallTarget> targets;
    std::vector<size_t> targetRun;
    for (size_t c = 0; c < runs_.size(); ++c) {
      if (runs_[c].gone) continue;
      InstallTarget target;
      target.card = runs_[c].target;
      targets.push_back(std::move(target));
      targetRun.push_back(c);
    }
    InstallVariant variant = LocalInstallVariant(nullptr);
    // The installer calls one at a time, so these need no lock of their own.
    std::optional<InstallPhase> phase;
    uint64_t position = 0;
    variant.onProgress = [&](const InstallProgress& progress) {
      if (progress.phase != phase) {
        phase = progress.phase;
        Tell(events_, LocalPhase{progress.phase});
      }
      const uint64_t at = ScaledShare(progress.done, progress.total, maximum);
      if (at == position) return;
      position = at;
      Tell(events_, LocalPosition{position});
    };
    variant.cancelled = job_.cancelRequested;
    variant.verify = job_.verify;
    std::vector<InstallFailure> done = InstallPackageOnto(package.path, targets, variant);
    for (size_t t = 0; t < targets.size(); ++t) failures[targetRun[t]] = std::move(done[t]);
    Tell(events_, LocalPosition{maximum});
    Record(package, failures);
  }

  // Packages from `next` on were never tried: they are named as such, so the
  // user does not take them for broken ones.
  void NotTried(size_t next) {
    for (size_t i = next; i < job_.packages.size(); ++i) {
      const LocalPackage& package = job_.packages[i];
      const std::string name = package.path.filename().string();
      result_.failed.push_back(package.path);
      result_.outcomes.push_back({name, false, FailureCause::kNotTried});
      for (CardResult& card : result_.cards) {
        card.outcomes.push_back({name, false, FailureCause::kNotTried});
      }
      Tell(events_, LocalPackageFailed{package, FailureOf(InstallError::kCancelled)});
    }
  }

  void Stop() { result_.stopped = true; }

  bool EveryCardGone() const {
    return std::all_of(runs_.begin(), runs_.end(), [](const CardRun& r) { return r.gone; });
  }

  // The cards are let go before the end is told: the caller may eject one.
  LocalInstallResult& End() {
    runs_.clear();
    return result_;
  }

 private:
  // What became of `package` on each card, and on the run as a whole.
  void Record(const LocalPackage& package, const std::vector<InstallFailure>& failures) {
    const std::string name = package.path.filename().string();
    const InstallFailure* firstFailure = nullptr;
    std::vector<std::string> failedOn;
    for (size_t c = 0; c < runs_.size(); ++c) {
      const InstallFailure& failure = failures[c];
      const bool installed = failure.error == InstallError::kNone;
      PackageOutcome outcome{name, installed};
      if (!installed) {
        outcome.cause = CauseOf(failure);
        outcome.detail = RefusalDetail(failure);
        if (firstFailure == nullptr) firstFailure = &failure;
        failedOn.push_back(runs_[c].card.serial);
      }
      result_.cards[c].outcomes.push_back(std::move(outcome));
      Tell(events_, LocalCardPackageDone{runs_[c].card, package, failure});
      // Without its card that medium cannot go on; the rest is not tried there.
      if (failure.error == InstallError::kNoDeviceFolder) runs_[c].gone = true;
    }
    // A package counts only when all of it reached every medium.
    const bool installed = firstFailure == nullptr;
    (installed ? result_.installed : result_.failed).push_back(package.path);
    PackageOutcome outcome{name, installed};
    if (!installed) {
      outcome.cause = CauseOf(*firstFailure);
      outcome.detail = RefusalDetail(*firstFailure);
      // Which media lack it, when there are several.
      if (runs_.size() > 1) {
        for (const std::string& serial : failedOn) {
          outcome.detail += (outcome.detail.empty() ? "" : ", ") + serial;
        }
      }
      Tell(events_, LocalPackageFailed{package, *firstFailure});
    }
    result_.outcomes.push_back(std::move(outcome));
    Tell(events_, LocalPackageDone{package, installed});
  }

  const LocalInstallJob& job_;
  LocalInstallEventSink* const events_;
  std::vector<CardRun> runs_;
  LocalInstallResult result_;
};

}  // namespace

LocalInstallResult RunLocalInstall(const LocalInstallJob& job, LocalInstallEventSink* events,
                                   const std::function<bool()>& stopRequested) {
  const auto cancelled = [&] { return job.cancelRequested && job.cancelRequested(); };
  const auto stopping = [&] { return (stopRequested && stopRequested()) || cancelled(); };
  LocalRun run(job, events);
  if (!run.Open()) {
    LocalInstallResult result = run.End();
    Tell(events, LocalInstallFinished{result});
    return result;
  }
  for (size_t index = 0; index < job.packages.size(); ++index) {
    if (stopping()) {
      run.Stop();
      run.NotTried(index);
      break;
    }
    run.Install(index);
    if (run.EveryCardGone()) {
      run.NotTried(index + 1);
      break;
    }
  }
  LocalInstallResult result = run.End();
  if (cancelled()) result.stopped = true;
  Tell(events, LocalInstallFinished{result});
  return result;
}

struct LocalInstallWorker::Shared {
  LocalInstallJob job;
  std::unique_ptr<LocalInstallEventSink> events;
  std::atomic<bool> stop{false};
  std::atomic<bool> silenced{false};
  Mutex mutex;
  // Read without the lock by Running(); changed under it, so WaitForEnd
  // cannot miss the end.
  std::atomic<bool> running{false};
  CondVar ended;
};

LocalInstallWorker::LocalInstallWorker() = default;

LocalInstallWorker::~LocalInstallWorker() {
  RequestStop();
  Join();
}

bool LocalInstallWorker::Start(LocalInstallJob job, std::shared_ptr<LocalInstallEventSink> events) {
  if (Running()) return false;
  Join();
  try {
    auto shared = std::make_shared<Shared>();
    shared->job = std::move(job);
    // The reference cannot dangle: the thread holds the shared state until
    // it ends.
    shared->events = std::make_unique<SilencedSink>(std::move(events), shared->silenced);
    shared->running = true;
    // Set before the thread starts: the sink may call RequestStop at once.
    shared_ = shared;
    thread_ = std::thread([shared] {
      RunLocalInstall(shared->job, shared->events.get(), [&shared] { return shared->stop.load(); });
      MutexLock lock(shared->mutex);
      shared->running = false;
      shared->ended.NotifyAll();
    });
    return true;
  } catch (const std::system_error&) {
    shared_.reset();
    return false;
  } catch (const std::bad_alloc&) {
    shared_.reset();
    return false;
  }
}

void LocalInstallWorker::RequestStop() {
  if (shared_) shared_->stop = true;
}

bool LocalInstallWorker::Running() const { return shared_ && shared_->running; }

void LocalInstallWorker::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool LocalInstallWorker::WaitForEnd(std::chrono::milliseconds bound) {
  if (!shared_) return true;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  MutexLock lock(shared_->mutex);
  while (shared_->running) {
    if (!shared_->ended.WaitUntil(shared_->mutex, deadline)) return !shared_->running;
  }
  return true;
}

void LocalInstallWorker::Detach() {
  if (!shared_) return;
  shared_->stop = true;
  shared_->silenced = true;
  if (thread_.joinable()) thread_.detach();
}

}  // namespace zantor
