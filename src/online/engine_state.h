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
#include "install/growing_file.h"
#include "install/installer.h"
#include "online/failure_reason.h"
#include "online/update_engine.h"
#include "online/worker_event.h"
#include "platform/mutex.h"

namespace zantor::online_detail {

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

// One start of one worker. The engine keeps it in the thread slot; the thread
// holds it too.
struct WorkerRun {
  explicit WorkerRun(std::shared_ptr<OnlineEventSink> sink) : view(std::move(sink)) {}

  const std::shared_ptr<OnlineEventSink> view;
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

// The package the download worker is writing now, which the install worker
// may install while it arrives (see InstallGrowingPackage).
struct StreamedDownload {
  StreamedDownload(TaskItem queued, const std::string& part, uint64_t present)
      : item(std::move(queued)), file(part, present) {}
  const TaskItem item;
  GrowingFile file;
};

struct EngineState {
  explicit EngineState(EngineSettings s) : settings(std::move(s)) {}

  const EngineSettings settings;
  TaskQueue pendingQueue;
  TaskQueue downloadedQueue;
  TaskQueue failedQueue;

  // Delivers to the run's view unless the run was cancelled. False when dropped.
  bool Post(WorkerRun& run, OnlineEvent event) EXCLUDES(postMutex_);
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

  // Set by AbortTransfers: the package being installed is abandoned.
  std::atomic<bool> abortInstall{false};

  // The download under way that may be installed as it arrives; null when none.
  void PublishStream(std::shared_ptr<StreamedDownload> stream) EXCLUDES(streamMutex_) {
    MutexLock lock(streamMutex_);
    stream_ = std::move(stream);
  }
  // Takes it away unless another one stands there by now.
  void WithdrawStream(const StreamedDownload* stream) EXCLUDES(streamMutex_) {
    MutexLock lock(streamMutex_);
    if (stream_.get() == stream) stream_.reset();
  }
  std::shared_ptr<StreamedDownload> CurrentStream() EXCLUDES(streamMutex_) {
    MutexLock lock(streamMutex_);
    return stream_;
  }

 private:
  Mutex streamMutex_;
  std::shared_ptr<StreamedDownload> stream_ GUARDED_BY(streamMutex_);
  Mutex postMutex_;
  Mutex connectionMutex_;
  CurlHandle connection_ GUARDED_BY(connectionMutex_);
};

// The installer's progress posts (WM_INSTALL_PROGRESS) as the run's install
// events of the package being installed.
class RunTarget : public MessageTarget {
 public:
  RunTarget(EngineState& state, WorkerRun& run) : state_(state), run_(run) {}
  void Post(uint32_t message, int64_t wParam, int64_t lParam) override;
  // The row whose package is installed now (the worker's thread only).
  void SetRow(int64_t row) { row_ = row; }
  // The package being installed as it downloads (null: none). Until it is
  // whole its progress is not told: its row still shows the download.
  void StreamOf(const GrowingFile* file) { stream_.store(file); }

 private:
  std::atomic<const GrowingFile*> stream_{nullptr};
  EngineState& state_;
  WorkerRun& run_;
  int64_t row_ = -1;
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
  run.view->Deliver(WorkerEnded{});
}

void RunListWorker(std::shared_ptr<EngineState> state, std::shared_ptr<WorkerRun> run,
                   ListInput input);
// `cardRoot`: the medium the packages go to; a package larger than its free
// space is given up before a byte of it is written.
void RunDownloadWorker(std::shared_ptr<EngineState> state, std::shared_ptr<WorkerRun> run,
                       std::string cardRoot);
void RunInstallWorker(std::shared_ptr<EngineState> state, std::shared_ptr<WorkerRun> run,
                      InstallInput input);

}  // namespace zantor::online_detail
