// DownloadWorker: fetches every package of pendingQueue into the DownLoad
// folder and hands complete ones to InstallWorker through downloadedQueue.
#include <sys/stat.h>

#include <chrono>
#include <new>
#include <optional>
#include <string>

#include "core/messages.h"
#include "online/engine_state.h"
#include "online/file_util.h"
#include "online/http_exchange.h"
#include "platform/codepage.h"

namespace zantor::online_detail {
namespace {

constexpr size_t kBodyBufferSize = 4096;  // "2" + file name must fit
constexpr auto kProgressInterval = std::chrono::seconds(2);
constexpr const char* kPartialSuffix = ".part";

enum class Outcome { kDownloaded, kFailed, kCancelled };

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// The size of a partial package that can be continued: a regular file that
// begins with the header magic. 0 when there is none.
uint64_t ResumableSize(const std::string& part) {
  UniqueFd fd = OpenRegularFile(part);
  struct stat st {};
  char head[2];
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_size < 2 ||
      ::pread(fd.get(), head, 2, 0) != 2 || head[0] != 'Q' || head[1] != 'K') {
    return 0;
  }
  return static_cast<uint64_t>(st.st_size);
}

// Gives the complete partial file its final name, atomically. It is not
// flushed first: waiting for the disk would halve the download rate, and a
// package that a power cut damages is caught by the installer's checks and
// fetched again by the next download, which never reuses the final name.
bool Commit(const std::string& part, const std::string& path) {
  return ::rename(part.c_str(), path.c_str()) == 0;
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

  // One request for the package into its partial file: the rest of it from
  // `resumeFrom` on (0: all of it).
  struct Transfer {
    CURLcode result = CURLE_OK;
    bool opened = false;           // a reply was accepted and the partial file opened
    bool giveUp = false;           // the partial file cannot be opened
    bool badMagic = false;         // the package does not begin with "QK"
    bool fault = false;            // bad magic, a write or the flush to disk failed
    bool restart = false;          // the reply does not continue the partial file
    bool alreadyComplete = false;  // the partial file is the whole package (416)
    bool complete = false;         // all of the package is in the partial file, on disk
  };

  Transfer Fetch(const TaskItem& item, const std::string& url, const std::string& body,
                 const std::string& part, uint64_t resumeFrom) {
    Transfer t;
    UniqueFd file;
    std::optional<BufferedWriter> writer;
    uint64_t received = 0;
    uint64_t total = 0;
    char head[2];
    size_t headSize = 0;
    auto lastReport = std::chrono::steady_clock::now();

    HttpRequest request;
    request.url = url;
    request.body = body;
    if (resumeFrom > 0) request.rangeFrom = resumeFrom;
    request.stallTime = state_->settings.stallTime;
    request.cancel = &run_->cancelled;
    request.onHeaders = [&](const HttpReply& headers) {
      uint64_t present = 0;
      if (resumeFrom > 0 && (headers.status == 206 || headers.status == 416)) {
        const std::optional<ContentRange> range = ParseContentRange(headers.contentRange);
        if (headers.status == 416) {
          // Nothing left to send: fine when the partial file is the whole package.
          t.alreadyComplete = range && range->unsatisfied && range->total == resumeFrom;
          t.restart = !t.alreadyComplete;
          return false;
        }
        const uint64_t end = resumeFrom + headers.contentLength;
        if (!headers.hasLength || !range || range->unsatisfied || range->first != resumeFrom ||
            range->last + 1 != end || (range->total && *range->total != end)) {
          t.restart = true;
          return false;
        }
        file.Reset(OpenForAppend(part, resumeFrom));
        if (!file.valid()) {
          t.restart = true;
          return false;
        }
        // Its header magic was checked before the rest was asked for.
        present = resumeFrom;
        head[0] = 'Q';
        head[1] = 'K';
        headSize = 2;
      } else {
        if (!headers.hasLength) return false;
        // Anything but the asked-for rest starts the package over from byte 0.
        file.Reset(OpenForWrite(part));
        if (!file.valid()) file.Reset(OpenForWrite(part));
        if (!file.valid()) {
          t.giveUp = true;
          return false;
        }
      }
      writer.emplace(file.get());
      t.opened = true;
      received = present;
      total = present + headers.contentLength;
      // The whole package's size, and how much of it was already here.
      state_->Post(*run_, WM_NET_DOWNLOAD_SIZE, static_cast<int64_t>(total),
                   static_cast<int64_t>(present));
      lastReport = std::chrono::steady_clock::now();
      return true;
    };
    request.onData = [&](const char* data, size_t size) {
      // The package must begin with the header magic "QK".
      for (size_t i = 0; headSize < 2 && i < size; ++i) head[headSize++] = data[i];
      if ((headSize >= 1 && head[0] != 'Q') || (headSize >= 2 && head[1] != 'K')) {
        t.badMagic = t.fault = true;
        return false;
      }
      if (!writer->Write(data, size)) {
        t.fault = true;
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
    t.result = PerformExchange(connection_.get(), request, reply);
    if (writer && !writer->Flush()) t.fault = true;
    if (t.alreadyComplete) {
      t.complete = true;
      state_->Post(*run_, WM_NET_DOWNLOAD_SIZE, static_cast<int64_t>(resumeFrom),
                   static_cast<int64_t>(resumeFrom));
    } else if (t.opened && t.result == CURLE_OK && !t.fault && received >= total &&
               (received == 0 || headSize == 2)) {
      t.complete = true;
    }
    if (file.valid() && !file.Close()) {
      t.fault = true;
      t.complete = false;
    }
    return t;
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
    // The package is written here and gets its name only once it is complete.
    const std::string part = path + kPartialSuffix;
    const std::string url =
        "http://" + settings.host + ":" + std::to_string(settings.port) + "/" + settings.serverPath;

    for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
      if (!state_->Post(*run_, WM_NET_ITEM_STATUS, ITEM_DOWNLOADING, item.row)) {
        return Outcome::kCancelled;
      }
      if (!run_->PauseUnlessCancelled(settings.attemptPause)) return Outcome::kCancelled;
      if (!connection_) connection_.reset(curl_easy_init());
      if (!connection_) continue;

      // What an earlier attempt or run left is continued, not fetched again.
      Transfer t = Fetch(item, url, body, part, ResumableSize(part));
      if (t.restart && !Cancelled()) t = Fetch(item, url, body, part, 0);
      // A stopped transfer keeps its partial file for the next run.
      if (Cancelled()) return Outcome::kCancelled;
      if (t.giveUp) {
        GiveUp(item, part);
        return Outcome::kFailed;
      }
      if (t.result != CURLE_OK && t.result != CURLE_WRITE_ERROR) {
        // A broken connection is not reused for the next attempt.
        connection_.reset();
      }
      if (t.complete && Commit(part, path)) {
        // Reported before it is queued, so the row never shows "downloaded"
        // after the install worker has already taken it.
        const bool queued = state_->IfLive(*run_, [&] {
          run_->view->Post(WM_NET_ITEM_STATUS, ITEM_DOWNLOADED, item.row);
          state_->downloadedQueue.Push(item);
        });
        return queued ? Outcome::kDownloaded : Outcome::kCancelled;
      }
      // The request, its sending or the header query failed.
      if (!t.opened && !t.alreadyComplete) continue;
      // Not a package: nothing of it is kept. A cut transfer keeps its part.
      if (t.badMagic) ::unlink(part.c_str());
      if (!state_->Post(*run_, WM_NET_ITEM_STATUS, ITEM_DOWNLOAD_FAILED, item.row)) {
        return Outcome::kCancelled;
      }
    }
    // The partial file stays: a later run continues it.
    GiveUp(item, {});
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
