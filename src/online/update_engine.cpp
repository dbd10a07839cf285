#include "online/update_engine.h"

#include <system_error>

#include "core/messages.h"
#include "online/download_cap.h"
#include "online/engine_state.h"
#include "online/http_exchange.h"
#include "online/login_body.h"
#include "online/server_endpoint.h"

namespace zantor {

namespace online_detail {

// The deadline is fixed once, so an early wake-up does not lengthen the pause. True means the
// whole time passed without a cancel.
bool WorkerRun::PauseUnlessCancelled(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  MutexLock lock(pauseMutex_);
  while (!cancelled.load()) {
    if (!pauseCv_.WaitUntil(pauseMutex_, deadline)) return !cancelled.load();
  }
  return false;
}

// Expects cancelled to be set already. A pausing thread holds pauseMutex_ from its check of the
// flag until it waits, so taking the mutex once here keeps the notification from falling between
// the two and being lost.
void WorkerRun::WakePauses() {
  { MutexLock lock(pauseMutex_); }
  pauseCv_.NotifyAll();
}

bool EngineState::Post(WorkerRun& run, OnlineEvent event) {
  MutexLock lock(postMutex_);
  if (run.cancelled.load() || !run.view) return false;
  run.view->Deliver(std::move(event));
  return true;
}

void RunTarget::Post(uint32_t message, int64_t wParam, int64_t lParam) {
  if (message != WM_INSTALL_PROGRESS) return;
  if (const GrowingFile* file = stream_.load(); file != nullptr && !file->whole()) return;
  InstallEvent event{InstallEvent::Kind::kStage, row_, lParam, std::nullopt};
  if (wParam == INSTALL_TOTAL) event.kind = InstallEvent::Kind::kTotal;
  if (wParam == INSTALL_FILE_COPIED) event.kind = InstallEvent::Kind::kFileCopied;
  if (wParam != INSTALL_TOTAL && wParam != INSTALL_FILE_COPIED && wParam != INSTALL_STAGE) return;
  state_.Post(run_, std::move(event));
}

void EngineState::Cancel(WorkerRun& run) {
  {
    MutexLock lock(postMutex_);
    run.cancelled.store(true);
  }
  run.WakePauses();
}

CurlHandle EngineState::TakeConnection() {
  MutexLock lock(connectionMutex_);
  return std::move(connection_);
}

void EngineState::KeepConnection(CurlHandle handle) {
  // Declared outside the locked block so that the old handle is destroyed after the mutex is
  // released.
  CurlHandle previous;
  {
    MutexLock lock(connectionMutex_);
    previous = std::move(connection_);
    connection_ = std::move(handle);
  }
}

// Reaches only a handle that lies in connection_; one that a worker has taken stays with that
// worker until KeepConnection.
void EngineState::DropConnection() { CurlHandle dropped = TakeConnection(); }

}  // namespace online_detail

using online_detail::EngineState;
using online_detail::WorkerRun;

namespace {

// Thread creation is tried twice, as a busy system may refuse the first.
template <class F>
bool StartThread(std::thread& thread, F&& body) {
  // The body is passed as an lvalue and copied for each attempt, so a failed first attempt leaves
  // it whole for the second.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      thread = std::thread(body);
      return true;
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
  }
  return false;
}

}  // namespace

EngineSettings DefaultEngineSettings(uint16_t languageId, const std::string& programFolder) {
  EngineSettings settings;
  const ServerEndpoint endpoint = DefaultServerEndpoint(languageId);
  settings.host = endpoint.host;
  settings.port = endpoint.port;
  settings.tls = endpoint.tls;
  settings.caFile = CaFileFromEnvironment();
  settings.serverPath = kServerPath;
  settings.baseFolder = DownloadBaseFolder(programFolder);
  settings.codePage = DefaultLoginCodePage();
  settings.downloadCap = DownloadCapFromEnvironment();
  return settings;
}

// The queue references bind to members of state_, which must therefore stay declared before them
// in the class.
UpdateEngine::UpdateEngine(EngineSettings settings)
    : state_(std::make_shared<EngineState>(std::move(settings))),
      pendingQueue(state_->pendingQueue),
      downloadedQueue(state_->downloadedQueue),
      failedQueue(state_->failedQueue) {
  online_detail::InitCurlOnce();
}

// The two stops move every thread still joinable into retired_. Each must be joined here, because
// destroying a joinable std::thread ends the program.
UpdateEngine::~UpdateEngine() {
  StopLogin();
  StopTransfers();
  for (Slot& slot : retired_) {
    if (slot.thread.joinable()) slot.thread.join();
  }
}

const EngineSettings& UpdateEngine::settings() const { return state_->settings; }

std::string UpdateEngine::downloadFolder() const { return state_->DownloadFolder(); }

// Asks slotNone, not finished: a slot can count as free while its thread is still ending, so the
// starts retire it before they reuse it.
bool UpdateEngine::Running(const Slot& slot) const {
  return slot.run && !slot.run->slotNone.load();
}

void UpdateEngine::Retire(Slot& slot) {
  if (slot.thread.joinable()) retired_.push_back(std::move(slot));
  slot = Slot{};
}

// Joins only threads whose run has set finished, so the caller is not held up by a worker still
// busy.
void UpdateEngine::ReapRetired() {
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (it->run->finished.load()) {
      it->thread.join();
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
}

bool UpdateEngine::StartLogin(const LoginRequest& request, std::shared_ptr<OnlineEventSink> view) {
  if (!view) return false;
  StopLogin();
  ReapRetired();
  view_ = view;
  deviceRoot_ = request.deviceRoot;
  serial_ = request.serial;
  auto run = std::make_shared<WorkerRun>(view);
  online_detail::ListInput input{request};
  auto state = state_;
  Slot slot;
  slot.run = run;
  if (!StartThread(slot.thread,
                   // Moved on, so the only copy of the password is the worker's.
                   [state, run, input]() mutable {
                     online_detail::RunListWorker(state, run, std::move(input));
                   })) {
    return false;
  }
  list_ = std::move(slot);
  return true;
}

bool UpdateEngine::StopLogin() {
  if (list_.run) state_->Cancel(*list_.run);
  Retire(list_);
  state_->DropConnection();
  return true;
}

bool UpdateEngine::StartDownloads(std::shared_ptr<OnlineEventSink> view) {
  if (view) view_ = view;
  if (Running(download_)) return true;
  if (!view_) return false;
  Retire(download_);
  ReapRetired();
  auto run = std::make_shared<WorkerRun>(view_);
  auto state = state_;
  Slot slot;
  slot.run = run;
  if (!StartThread(slot.thread, [state, run, root = deviceRoot_] {
        online_detail::RunDownloadWorker(state, run, root);
      })) {
    return false;
  }
  download_ = std::move(slot);
  return true;
}

bool UpdateEngine::StartDownloads(const std::vector<TaskItem>& items,
                                  std::shared_ptr<OnlineEventSink> view) {
  state_->pendingQueue.Clear();
  state_->failedQueue.Clear();
  for (const TaskItem& item : items) state_->pendingQueue.Push(item);
  return StartDownloads(std::move(view));
}

bool UpdateEngine::StartInstalls() {
  if (Running(install_)) return true;
  if (!view_) return false;
  Retire(install_);
  ReapRetired();
  // The flag belongs to the shared state, not to a run, so without this an earlier AbortTransfers
  // would also abort the new run.
  state_->abortInstall.store(false);
  auto run = std::make_shared<WorkerRun>(view_);
  auto state = state_;
  online_detail::InstallInput input{deviceRoot_, serial_};
  Slot slot;
  slot.run = run;
  slot.installs = true;
  if (!StartThread(slot.thread,
                   [state, run, input] { online_detail::RunInstallWorker(state, run, input); })) {
    return false;
  }
  install_ = std::move(slot);
  return true;
}

void UpdateEngine::SignalInstallEnd() {
  if (!install_.run) return;
  // The flag is set before the wake, since a worker woken first could find it unset and wait
  // again.
  install_.run->endSignalled.store(true);
  state_->downloadedQueue.Wake();
}

bool UpdateEngine::StopTransfers() {
  if (download_.run) state_->Cancel(*download_.run);
  if (install_.run) {
    // Cancel wakes only pauses; a worker waiting on downloadedQueue needs the wake below as well.
    state_->Cancel(*install_.run);
    install_.run->endSignalled.store(true);
    state_->downloadedQueue.Wake();
  }
  Retire(download_);
  Retire(install_);
  state_->DropConnection();
  return true;
}

bool UpdateEngine::AbortTransfers() {
  // Set before the cancel, so a worker that sees the cancel finds the abort already requested.
  state_->abortInstall.store(true);
  return StopTransfers();
}

bool UpdateEngine::IsListRunning() const { return Running(list_); }
bool UpdateEngine::IsDownloadRunning() const { return Running(download_); }
bool UpdateEngine::IsInstallRunning() const { return Running(install_); }

bool UpdateEngine::IsStoppedInstallRunning() {
  ReapRetired();
  for (const Slot& slot : retired_) {
    if (slot.installs) return true;
  }
  return false;
}

// The current slots are only looked at, not joined. A slot without a thread counts as ended, and
// testing joinable first keeps its null run from being read.
bool UpdateEngine::AllWorkersEnded() {
  ReapRetired();
  if (!retired_.empty()) return false;
  for (const Slot* slot : {&list_, &download_, &install_}) {
    if (slot->thread.joinable() && !slot->run->finished.load()) return false;
  }
  return true;
}

}  // namespace zantor
