// DownloadWorker: fetches every package of pendingQueue into the DownLoad
// folder and hands complete ones to InstallWorker through downloadedQueue.
#include <chrono>
#include <new>
#include <optional>
#include <string>

#include "online/engine_state.h"
#include "online/file_util.h"
#include "online/http_exchange.h"
#include "online/messages.h"
#include "platform/codepage.h"

namespace zantor::online_detail {
namespace {

constexpr size_t kBodyBufferSize = 4096;  // "2" + file name must fit
constexpr auto kProgressInterval = std::chrono::seconds(2);

enum class Outcome { kDownloaded, kFailed, kCancelled };

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

class DownloadRun {
 public:
  DownloadRun(std::shared_ptr<EngineState> state, std::shared_ptr<WorkerRun> run)
      : state_(std::move(state)), run_(std::move(run)) {}

  void Run() {
    try {
      state_->downloadedQueue.Clear();
      state_->failedQueue.Clear();
      connection_ = state_->TakeConnection();
      TaskItem item;
      while (!Cancelled()) {
        if (!state_->pendingQueue.Take(item)) break;
        if (Download(item) == Outcome::kCancelled) break;
      }
      if (Cancelled()) {
        connection_.reset();
        run_->slotNone.store(true);
        return;
      }
      CurlHandle keep = std::move(connection_);
      state_->IfLive(*run_, [&] { state_->KeepConnection(std::move(keep)); });
      run_->slotNone.store(true);
      state_->Post(*run_, WM_NET_DOWNLOADS_DONE, 0, 0);
    } catch (...) {
      connection_.reset();
      run_->slotNone.store(true);
      state_->Post(*run_, WM_NET_ITEM_STATUS, ITEM_WORKER_FAULT, 0);
    }
  }

 private:
  bool Cancelled() const { return run_->cancelled.load(); }

  void GiveUp(const TaskItem& item, const std::string& path) {
    if (!path.empty()) ::unlink(path.c_str());
    state_->IfLive(*run_, [&] { state_->failedQueue.Push(item); });
    state_->Post(*run_, WM_NET_ITEM_STATUS, ITEM_DOWNLOAD_FAILED, item.row);
  }

  Outcome Download(TaskItem& item) {
    const EngineSettings& settings = state_->settings;
    item.packageFile = PackageFileName(item.name, item.version, item.language);
    std::string body = "2" + FromUtf8(item.packageFile, settings.codePage);
    // A name that is not a plain file name, or does not fit the request body,
    // is given up at once.
    if (!IsPlainFileName(item.packageFile) || body.size() >= kBodyBufferSize) {
      GiveUp(item, {});
      return Outcome::kFailed;
    }
    const std::string path = state_->DownloadFolder() + item.packageFile;
    const std::string url =
        "http://" + settings.host + ":" + std::to_string(settings.port) + "/" + settings.serverPath;

    for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
      if (!state_->Post(*run_, WM_NET_ITEM_STATUS, ITEM_DOWNLOADING, item.row)) {
        return Outcome::kCancelled;
      }
      if (!run_->PauseUnlessCancelled(settings.attemptPause)) return Outcome::kCancelled;
      if (!connection_) connection_.reset(curl_easy_init());
      if (!connection_) continue;

      Fd file;
      std::optional<BufferedWriter> writer;
      bool giveUp = false;
      bool fault = false;
      uint64_t received = 0;
      char head[2];
      size_t headSize = 0;
      auto lastReport = std::chrono::steady_clock::now();

      HttpRequest request;
      request.url = url;
      request.body = body;
      request.stallTime = settings.stallTime;
      request.cancel = &run_->cancelled;
      request.onHeaders = [&](const HttpReply& headers) {
        if (!headers.hasLength) return false;
        file.Reset(OpenForWrite(path));
        if (!file.valid()) file.Reset(OpenForWrite(path));
        if (!file.valid()) {
          giveUp = true;
          return false;
        }
        writer.emplace(file.get());
        state_->Post(*run_, WM_NET_DOWNLOAD_SIZE, static_cast<int64_t>(headers.contentLength), 0);
        lastReport = std::chrono::steady_clock::now();
        return true;
      };
      request.onData = [&](const char* data, size_t size) {
        // The package must begin with the header magic "QK".
        for (size_t i = 0; headSize < 2 && i < size; ++i) head[headSize++] = data[i];
        if ((headSize >= 1 && head[0] != 'Q') || (headSize >= 2 && head[1] != 'K')) {
          fault = true;
          return false;
        }
        if (!writer->Write(data, size)) {
          fault = true;
          return false;
        }
        received += size;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastReport >= kProgressInterval) {
          lastReport = now;
          state_->Post(*run_, WM_NET_DOWNLOAD_PROGRESS, item.row, static_cast<int64_t>(received));
        }
        return true;
      };

      HttpReply reply;
      const CURLcode result = PerformExchange(connection_.get(), request, reply);
      if (writer && !writer->Flush()) fault = true;
      if (file.valid() && !file.Close()) fault = true;
      if (Cancelled()) {
        // A stopped transfer leaves no partial package behind.
        if (writer) ::unlink(path.c_str());
        return Outcome::kCancelled;
      }
      if (giveUp) {
        GiveUp(item, path);
        return Outcome::kFailed;
      }
      if (result != CURLE_OK && result != CURLE_WRITE_ERROR) {
        // A broken connection is not reused for the next attempt.
        connection_.reset();
      }
      if (!writer) continue;  // the request, its sending or the header query failed
      if (result == CURLE_OK && !fault && received >= reply.contentLength &&
          (received == 0 || headSize == 2)) {
        // Reported before it is queued, so the row never shows "downloaded"
        // after the install worker has already taken it.
        const bool queued = state_->IfLive(*run_, [&] {
          run_->view->Post(WM_NET_ITEM_STATUS, ITEM_DOWNLOADED, item.row);
          state_->downloadedQueue.Push(item);
        });
        return queued ? Outcome::kDownloaded : Outcome::kCancelled;
      }
      ::unlink(path.c_str());
      if (!state_->Post(*run_, WM_NET_ITEM_STATUS, ITEM_DOWNLOAD_FAILED, item.row)) {
        return Outcome::kCancelled;
      }
    }
    GiveUp(item, path);
    return Outcome::kFailed;
  }

  std::shared_ptr<EngineState> state_;
  std::shared_ptr<WorkerRun> run_;
  CurlHandle connection_;
};

}  // namespace

void RunDownloadWorker(std::shared_ptr<EngineState> state, std::shared_ptr<WorkerRun> run) {
  RunWorkerThread<DownloadRun>("zantor-download", *run, state, run);
}

}  // namespace zantor::online_detail
