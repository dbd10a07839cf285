// State shared by the engine and its workers (not part of the public interface).
#pragma once

#include <curl/curl.h>
#include <pthread.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/message_target.h"
#include "core/messages.h"
#include "core/task_queue.h"
#include "install/installer.h"
#include "online/failure_reason.h"
#include "online/update_engine.h"
#include "platform/mutex.h"

namespace zantor::online_detail {

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

// One start of one worker. The engine keeps it in the thread slot; the thread
// holds it too.
struct WorkerRun {
  explicit WorkerRun(std::shared_ptr<MessageTarget> target) : view(std::move(target)) {}

  const std::shared_ptr<MessageTarget> view;
  // Set under EngineState::postMutex, so a post either happens before a stop
  // returns or not at all. Also read (without the lock) by transfer callbacks.
  std::atomic<bool> cancelled{false};
  // The worker has reached its end: the thread slot reads "none".
  std::atomic<bool> slotNone{false};
  // The thread function has returned; joining does not block.
  std::atomic<bool> finished{false};
  // Install end event of this run.
  std::atomic<bool> endSignalled{false};

  // Sleeps up to `duration`; false when cancelled (now or during the sleep).
  bool PauseUnlessCancelled(std::chrono::milliseconds duration) EXCLUDES(pauseMutex_);
  void WakePauses() EXCLUDES(pauseMutex_);

 private:
  Mutex pauseMutex_;
  CondVar pauseCv_;
};

struct EngineState {
  explicit EngineState(EngineSettings s) : settings(std::move(s)) {}

  const EngineSettings settings;
  TaskQueue pendingQueue;
  TaskQueue downloadedQueue;
  TaskQueue failedQueue;

  // Posts to the run's view unless the run was cancelled. False when dropped.
  bool Post(WorkerRun& run, uint32_t message, int64_t wParam, int64_t lParam) EXCLUDES(postMutex_);
  // After this returns the run posts nothing more.
  void Cancel(WorkerRun& run) EXCLUDES(postMutex_);
  // Runs `action` (under the post lock) only when the run is not cancelled.
  template <class F>
  bool IfLive(WorkerRun& run, F&& action) EXCLUDES(postMutex_) {
    MutexLock lock(postMutex_);
    if (run.cancelled.load()) return false;
    action();
    return true;
  }

  // The connection kept open between the list and the downloads.
  CurlHandle TakeConnection() EXCLUDES(connectionMutex_);
  void KeepConnection(CurlHandle handle) EXCLUDES(connectionMutex_);
  void DropConnection() EXCLUDES(connectionMutex_);

  std::string DownloadFolder() const { return settings.baseFolder + "DownLoad/"; }

  // Why the last install of a row failed; forgotten when the row installs.
  void NoteInstall(int64_t row, const InstallFailure& failure) EXCLUDES(failureMutex_);
  std::optional<InstallFailure> InstallFailureOf(int64_t row) const EXCLUDES(failureMutex_);
  void NoteDownload(int64_t row, Reason why) EXCLUDES(failureMutex_);
  Reason DownloadFailureOf(int64_t row) const EXCLUDES(failureMutex_);
  void NoteLogin(Reason why) EXCLUDES(failureMutex_);
  Reason LoginFailure() const EXCLUDES(failureMutex_);

  // Set by AbortTransfers: the package being installed is abandoned.
  std::atomic<bool> abortInstall{false};

 private:
  mutable Mutex failureMutex_;
  std::map<int64_t, InstallFailure> failures_ GUARDED_BY(failureMutex_);
  std::map<int64_t, Reason> downloadFailures_ GUARDED_BY(failureMutex_);
  Reason loginFailure_ GUARDED_BY(failureMutex_);
  Mutex postMutex_;
  Mutex connectionMutex_;
  CurlHandle connection_ GUARDED_BY(connectionMutex_);
};

// A MessageTarget that forwards a run's posts (for the installer's progress).
class RunTarget : public MessageTarget {
 public:
  RunTarget(EngineState& state, WorkerRun& run) : state_(state), run_(run) {}
  void Post(uint32_t message, int64_t wParam, int64_t lParam) override {
    state_.Post(run_, message, wParam, lParam);
  }

 private:
  EngineState& state_;
  WorkerRun& run_;
};

struct ListInput {
  LoginRequest request;
};
struct InstallInput {
  std::string deviceRoot;
  std::string serial;
};

// The body of a worker thread: names the thread, runs a `Worker` made from
// `args`, and marks the run finished only once the worker and all it holds
// are gone. Then, cancelled or not, it says so: a quit or a stopped install
// waits for that instead of looking.
template <typename Worker, typename... Args>
void RunWorkerThread(const char* threadName, WorkerRun& run, Args&&... args) {
  pthread_setname_np(pthread_self(), threadName);
  {
    Worker worker(std::forward<Args>(args)...);
    worker.Run();
  }
  run.finished.store(true);
  run.view->Post(WM_NET_WORKER_ENDED, 0, 0);
}

void RunListWorker(std::shared_ptr<EngineState> state, std::shared_ptr<WorkerRun> run,
                   ListInput input);
void RunDownloadWorker(std::shared_ptr<EngineState> state, std::shared_ptr<WorkerRun> run);
void RunInstallWorker(std::shared_ptr<EngineState> state, std::shared_ptr<WorkerRun> run,
                      InstallInput input);

}  // namespace zantor::online_detail
