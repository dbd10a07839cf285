// The online update engine: the login and list worker, the download worker and
// the install worker, the three queues that connect them, and the connection
// to the update server they share.
//
// Every public operation is called from one thread (the view's or the command's).
// The workers report only by delivering events (online/worker_event.h), each
// with its cause, to the sink they were started with. Their shared state is owned jointly by the
// engine and every running worker, so destroying the engine never leaves a worker with freed
// memory; the destructor cancels all workers and waits for them to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/message_target.h"
#include "core/task_queue.h"
#include "install/installer.h"
#include "online/download_cap.h"
#include "online/failure_reason.h"
#include "online/worker_event.h"
#include "platform/secure_string.h"

namespace zantor {

// The value of the install worker's last event (InstallEvent::kAllDone): why it ended.
inline constexpr int32_t INSTALLS_END_NORMAL = 0;
inline constexpr int32_t INSTALLS_END_NO_LOG = 1;  // DownLoad/UpdateInfo.txt cannot be opened
inline constexpr int32_t INSTALLS_END_FAULT = 2;   // an unexpected error

// How often the download worker tries one package before it gives it up.
inline constexpr int kDownloadAttempts = 3;

struct EngineSettings {
  std::string host;
  uint16_t port = 80;
  std::string serverPath = "WifiServer.aspx";
  // HTTPS with the certificate checked against the system's CA store, or
  // against `caFile` when one is named.
  bool tls = false;
  std::string caFile;
  // Folder that holds the DownLoad folder (SoftInfo.txt, packages,
  // UpdateInfo.txt); ends in "/".
  std::string baseFolder;
  // ANSI code page of the request bodies and the list's bytes.
  int codePage = 1252;
  // An attempt that receives nothing for this long fails (the stall rule).
  std::chrono::seconds stallTime{100};
  // Making a connection to the server (or proxy) gives up after this long.
  std::chrono::milliseconds connectTimeout{15000};
  // The login and the list exchange each end within this time.
  std::chrono::milliseconds exchangeDeadline{60000};
  // Pause before every download attempt.
  std::chrono::milliseconds attemptPause{300};
  // Installed packages are read back from the medium and checked (the
  // desktop program always does; the command line can turn it off).
  bool verifyInstalls = true;
  // The DownLoad folder's packages are kept within this many bytes; the
  // oldest go first, never one the run needs.
  uint64_t downloadCap = kDefaultDownloadCap;
  // A package is installed while it downloads, onto the card as it arrives
  // and checked whole before anything of it shows (see
  // InstallGrowingPackage); false installs each package once it is whole.
  bool installWhileDownloading = true;
};

// Server from `languageId` (or UPDATEZANTOR_SERVER, with UPDATEZANTOR_CA_FILE), DownLoad folder
// beside the program or in the per-user data folder, the system ANSI code page, the DownLoad
// folder's cap (or UPDATEZANTOR_DOWNLOAD_CAP).
EngineSettings DefaultEngineSettings(uint16_t languageId, const std::string& programFolder);

// What a login run needs besides the server: the account, the selected
// medium and its program language (upper case, for the list's filters).
struct LoginRequest {
  std::string userName;
  SecureString password;
  std::string serial;
  std::string deviceRoot;  // ending in "/"
  std::string deviceLanguage;
};

namespace online_detail {
struct EngineState;
struct WorkerRun;
}  // namespace online_detail

class UpdateEngine {
 public:
  explicit UpdateEngine(EngineSettings settings);
  ~UpdateEngine();
  UpdateEngine(const UpdateEngine&) = delete;
  UpdateEngine& operator=(const UpdateEngine&) = delete;

  // Starts ListWorker (login, then the software list into pendingQueue).
  // False when `view` is null or the thread could not be started. Any earlier
  // list run is cancelled first.
  bool StartLogin(const LoginRequest& request, std::shared_ptr<OnlineEventSink> view);
  // Cancels ListWorker and closes the connection; returns at once. The
  // cancelled worker delivers nothing more but its WorkerEnded.
  bool StopLogin();

  // Starts DownloadWorker over pendingQueue unless it runs; true when it runs.
  // `view` receives its events (null: the view of the login).
  bool StartDownloads(std::shared_ptr<OnlineEventSink> view = nullptr);
  // A new pass over exactly `items` (each with its row): they replace what
  // pendingQueue held, and the given-up downloads of an earlier pass are
  // forgotten.
  bool StartDownloads(const std::vector<TaskItem>& items, std::shared_ptr<OnlineEventSink> view);
  // Starts InstallWorker over downloadedQueue unless it runs; true when it runs.
  bool StartInstalls();
  // The install end event: no more downloads will come. The worker ends once
  // its queue is empty.
  void SignalInstallEnd();
  // Cancels DownloadWorker, tells InstallWorker to end after the package it is
  // installing, closes the connection; returns at once. Neither worker delivers
  // anything more but its WorkerEnded.
  bool StopTransfers();
  // StopTransfers, and the package being installed is abandoned as well:
  // nothing more of it reaches the medium, and its staging folder and
  // temporary files are gone once the worker has ended (the destructor waits
  // for that).
  bool AbortTransfers();

  bool IsListRunning() const;
  bool IsDownloadRunning() const;
  bool IsInstallRunning() const;
  // An install worker stopped by StopTransfers is still finishing the package
  // it was copying onto the medium. No new install should start until it ends.
  bool IsStoppedInstallRunning();
  // Every thread the engine started has ended: destroying the engine now
  // does not wait.
  bool AllWorkersEnded();

  const EngineSettings& settings() const;
  // baseFolder + "DownLoad/".
  std::string downloadFolder() const;

 private:
  struct Slot {
    std::shared_ptr<online_detail::WorkerRun> run;
    std::thread thread;
    bool installs = false;
  };
  bool Running(const Slot& slot) const;
  void Retire(Slot& slot);
  void ReapRetired();

  std::shared_ptr<online_detail::EngineState> state_;
  std::shared_ptr<OnlineEventSink> view_;
  std::string deviceRoot_;
  std::string serial_;
  Slot list_;
  Slot download_;
  Slot install_;
  std::vector<Slot> retired_;

 public:
  // Owned by the shared state; valid for the engine's lifetime.
  TaskQueue& pendingQueue;
  TaskQueue& downloadedQueue;
  TaskQueue& failedQueue;
};

}  // namespace zantor
