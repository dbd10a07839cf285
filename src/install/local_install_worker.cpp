#include "install/local_install_worker.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>

#include "core/medium_journal.h"
#include "install/installer.h"
#include "platform/directory.h"

namespace zantor {
namespace {

template <typename Fn, typename... Args>
void Call(const Fn& fn, Args&&... args) {
  if (fn) fn(std::forward<Args>(args)...);
}

// root + "Velmora", in the letter case the medium has it. It is never made:
// InstallPackage fails on a medium without it.
std::string DeviceFolder(const std::string& root) {
  const std::filesystem::path rootPath(root);
  std::string name = "Velmora";
  if (std::optional<std::string> existing = FindEntryNoCase(rootPath, name)) name = *existing;
  return (rootPath / name).string();
}

std::vector<std::string> FileNames(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const auto& path : paths) names.push_back(path.filename().string());
  return names;
}

}  // namespace

LocalInstallResult RunLocalInstall(const LocalInstallJob& job,
                                   const LocalInstallCallbacks& callbacks,
                                   const std::function<bool()>& stopRequested) {
  LocalInstallResult result;
  const auto cancelled = [&] { return job.cancelRequested && job.cancelRequested(); };
  const auto stopping = [&] { return (stopRequested && stopRequested()) || cancelled(); };
  const auto finish = [&] {
    Call(callbacks.enableButtons);
    Call(callbacks.finished, result);
    return result;
  };

  if (job.deviceSerial.empty() || job.deviceRoot.empty()) {
    result.noMedium = true;
    Call(callbacks.showMessage, LocalInstallMessage{kStringNoMedium, LocalMessageKind::kError, {}});
    return finish();
  }
  const std::string deviceFolder = DeviceFolder(job.deviceRoot);
  const FolderIdentity medium = IdentityOf(deviceFolder);
  // Nothing is installed onto another medium than the one the run began with.
  const auto sameMedium = [&] { return medium.valid && IdentityOf(deviceFolder) == medium; };
  // What our killed runs left on this card (their pids are in the names).
  if (sameMedium()) RemoveMediumLeftovers(job.deviceRoot);

  // Packages from `next` on were never tried: they are named as such, so the
  // user does not take them for broken ones.
  const auto notTried = [&](size_t next) {
    for (size_t i = next; i < job.packages.size(); ++i) {
      const LocalPackage& package = job.packages[i];
      result.failed.push_back(package.path);
      result.outcomes.push_back({package.path.filename().string(), false, FailureCause::kNotTried});
      InstallFailure failure;
      failure.error = InstallError::kCancelled;
      Call(callbacks.packageFailed, package, failure);
    }
  };

  for (size_t index = 0; index < job.packages.size(); ++index) {
    const LocalPackage& package = job.packages[index];
    if (stopping()) {
      result.stopped = true;
      notTried(index);
      break;
    }
    Call(callbacks.setCurrentPackage, package.path.filename().string());
    Call(callbacks.setProgressRange, package.size);
    InstallVariant variant = LocalInstallVariant(nullptr);
    // The installer calls one at a time, so these need no lock of their own.
    std::optional<InstallPhase> phase;
    uint64_t position = 0;
    variant.onProgress = [&](const InstallProgress& progress) {
      if (progress.phase != phase) {
        phase = progress.phase;
        Call(callbacks.setPhase, progress.phase);
      }
      const uint64_t at = progress.total == 0
                              ? 0
                              : static_cast<uint64_t>(static_cast<unsigned __int128>(package.size) *
                                                      progress.done / progress.total);
      if (at == position) return;
      position = at;
      Call(callbacks.setProgressPosition, position);
    };
    variant.cancelled = job.cancelRequested;
    variant.verify = job.verify;
    bool installed = false;
    InstallFailure failure;
    failure.error = InstallError::kNoDeviceFolder;
    if (sameMedium()) {
      try {
        installed = InstallPackage(package.path, deviceFolder, job.deviceSerial, variant, &failure);
      } catch (const std::bad_alloc&) {
        installed = false;
        failure.error = InstallError::kOutOfMemory;
      }
      // Swapped during the copy: the package did not all reach this medium.
      if (installed && !sameMedium()) {
        installed = false;
        failure.error = InstallError::kNoDeviceFolder;
      }
    }
    Call(callbacks.setProgressPosition, package.size);
    // A package counts only when all of it reached the medium.
    (installed ? result.installed : result.failed).push_back(package.path);
    PackageOutcome outcome{package.path.filename().string(), installed};
    if (!installed) {
      outcome.cause = CauseOf(failure);
      Call(callbacks.packageFailed, package, failure);
    }
    result.outcomes.push_back(std::move(outcome));
    Call(callbacks.packageDone, package, installed);
    // Without its card the run cannot go on; the rest was not tried.
    if (!installed && failure.error == InstallError::kNoDeviceFolder) {
      notTried(index + 1);
      break;
    }
  }
  if (cancelled()) result.stopped = true;
  Call(callbacks.setCurrentPackage, std::string());

  if (result.stopped) {
    Call(callbacks.setProgressPosition, uint64_t{0});
    return finish();
  }
  if (job.packages.empty()) {
    Call(callbacks.showMessage,
         LocalInstallMessage{kStringNothingChecked, LocalMessageKind::kError, {}});
    return finish();
  }

  // A run in which every package failed ends like one in which some did: the
  // user sees the full bar, gets the buttons back, then reads what failed.
  const auto until = std::chrono::steady_clock::now() + job.finalPause;
  while (std::chrono::steady_clock::now() < until && !stopping()) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
  }
  Call(callbacks.setProgressPosition, uint64_t{0});
  Call(callbacks.enableButtons);
  if (!stopping()) {
    if (result.failed.empty()) {
      Call(callbacks.showMessage,
           LocalInstallMessage{
               kStringUpdateDone, LocalMessageKind::kApplication, {}, result.outcomes});
    } else {
      Call(callbacks.showMessage, LocalInstallMessage{kStringNotInstalled, LocalMessageKind::kError,
                                                      FileNames(result.failed), result.outcomes});
    }
  }
  Call(callbacks.finished, result);
  return result;
}

struct LocalInstallWorker::Shared {
  LocalInstallJob job;
  LocalInstallCallbacks callbacks;
  std::atomic<bool> stop{false};
  std::atomic<bool> silenced{false};
  std::atomic<bool> running{false};
  std::mutex mutex;  // with `ended`, for WaitForEnd
  std::condition_variable ended;
};

LocalInstallWorker::LocalInstallWorker() = default;

LocalInstallWorker::~LocalInstallWorker() {
  RequestStop();
  Join();
}

bool LocalInstallWorker::Start(LocalInstallJob job, LocalInstallCallbacks callbacks) {
  if (Running()) return false;
  Join();
  try {
    auto shared = std::make_shared<Shared>();
    shared->job = std::move(job);
    // Every callback goes through the silenced check, so a detached run stops
    // calling into an owner that is gone. The raw pointer cannot dangle: the
    // thread holds the shared state until it ends.
    Shared* state = shared.get();
    const auto guard = [state](auto fn) {
      return fn ? decltype(fn)([state, fn](auto&&... args) {
        if (!state->silenced) fn(std::forward<decltype(args)>(args)...);
      })
                : decltype(fn)();
    };
    shared->callbacks.setCurrentPackage = guard(std::move(callbacks.setCurrentPackage));
    shared->callbacks.setProgressRange = guard(std::move(callbacks.setProgressRange));
    shared->callbacks.setProgressPosition = guard(std::move(callbacks.setProgressPosition));
    shared->callbacks.setPhase = guard(std::move(callbacks.setPhase));
    shared->callbacks.packageFailed = guard(std::move(callbacks.packageFailed));
    shared->callbacks.packageDone = guard(std::move(callbacks.packageDone));
    shared->callbacks.showMessage = guard(std::move(callbacks.showMessage));
    shared->callbacks.enableButtons = guard(std::move(callbacks.enableButtons));
    shared->callbacks.finished = guard(std::move(callbacks.finished));
    shared->running = true;
    // Set before the thread starts: a callback may call RequestStop at once.
    shared_ = shared;
    thread_ = std::thread([shared] {
      RunLocalInstall(shared->job, shared->callbacks, [&shared] { return shared->stop.load(); });
      std::lock_guard lock(shared->mutex);
      shared->running = false;
      shared->ended.notify_all();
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
  std::unique_lock lock(shared_->mutex);
  return shared_->ended.wait_for(lock, bound, [this] { return !shared_->running; });
}

void LocalInstallWorker::Detach() {
  if (!shared_) return;
  shared_->stop = true;
  shared_->silenced = true;
  if (thread_.joinable()) thread_.detach();
}

}  // namespace zantor
