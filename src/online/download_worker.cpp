// DownloadWorker: fetches every package of pendingQueue into the DownLoad
// folder and hands complete ones to InstallWorker through downloadedQueue.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/messages.h"
#include "core/size_text.h"
#include "install/package_header.h"
#include "online/download_cache_record.h"
#include "online/download_cap.h"
#include "online/download_files.h"
#include "online/engine_state.h"
#include "online/file_util.h"
#include "online/http_exchange.h"
#include "online/package_lock.h"
#include "online/server_endpoint.h"
#include "online/software_table.h"
#include "platform/codepage.h"

namespace zantor::online_detail {
namespace {

constexpr size_t kBodyBufferSize = 4096;  // "2" + file name must fit
constexpr auto kProgressInterval = std::chrono::seconds(2);

enum class Outcome { kDownloaded, kFailed, kCancelled };

// A write to `path` failed just now (errno says how).
Reason CannotWrite(const std::string& path) {
  return Reason{reason_text::kCannotWrite, {path, std::generic_category().message(errno)}};
}

// The growing partial file of one download attempt, offered to the install
// worker while it is written (when the settings allow). Ended not whole on
// every way out but EndWhole.
class StreamSlot {
 public:
  explicit StreamSlot(EngineState& state) : state_(state) {}
  ~StreamSlot() { End(); }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

  void Open(const TaskItem& item, const std::string& part, uint64_t present) {
    End();
    if (!state_.settings.installWhileDownloading) return;
    stream_ = std::make_shared<StreamedDownload>(item, part, present);
    state_.PublishStream(stream_);
    // An idle install worker looks now, not at its next round.
    state_.downloadedQueue.Wake();
  }
  void Grown(uint64_t present) {
    if (stream_) stream_->file.Grown(present);
  }
  // Whole, checked and named `path`: true when the install worker took it.
  bool EndWhole(const std::string& path) {
    if (!stream_) return false;
    const bool taken = stream_->file.End(true, path);
    Withdraw();
    return taken;
  }
  void End() {
    if (!stream_) return;
    stream_->file.End(false);
    Withdraw();
  }

 private:
  void Withdraw() {
    state_.WithdrawStream(stream_.get());
    stream_.reset();
  }

  EngineState& state_;
  std::shared_ptr<StreamedDownload> stream_;
};

class DownloadRun {
 public:
  DownloadRun(std::shared_ptr<EngineState> state, std::shared_ptr<WorkerRun> run,
              std::string cardRoot)
      : state_(std::move(state)),
        run_(std::move(run)),
        cardRoot_(std::move(cardRoot)),
        route_(RouteTo(state_->settings.host, state_->settings.port, state_->settings.tls)) {}

  void Run() {
    try {
      state_->downloadedQueue.Clear();
      state_->failedQueue.Clear();
      connection_ = state_->TakeConnection();
      for (const TaskItem& queued : state_->pendingQueue.Snapshot()) {
        const std::string file = PackageFileName(queued.name, queued.version, queued.language);
        needed_.insert(file);
        needed_.insert(file + kPartialSuffix);
      }
      KeepUnderCap();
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
      state_->Post(*run_, DownloadEvent{DownloadEvent::Kind::kAllDone});
    } catch (...) {
      connection_.reset();
      run_->slotNone.store(true);
      state_->Post(*run_, DownloadEvent{DownloadEvent::Kind::kFault});
    }
  }

 private:
  bool Cancelled() const { return run_->cancelled.load(); }

  // Packages of earlier runs make room, oldest first; none this run needs.
  void KeepUnderCap() {
    EnforceDownloadCap(state_->DownloadFolder(), state_->settings.downloadCap, needed_);
  }

  enum class Probe { kSame, kOther, kNoAnswer };

  // Asks for the package from `size` on, as a resumed download would: a
  // package of that very size has nothing left, and the server says so with
  // a 416 naming the total. No byte of the package comes back either way.
  Probe ConfirmSize(const std::string& url, const std::string& body, uint64_t size) {
    HttpRequest request;
    request.url = url;
    request.body = body;
    request.rangeFrom = size;
    request.caFile = state_->settings.caFile;
    request.stallTime = state_->settings.stallTime;
    request.connectTimeout = state_->settings.connectTimeout;
    request.cancel = &run_->cancelled;
    bool same = false;
    bool answered = false;
    uint64_t pageBytes = 0;
    request.onHeaders = [&](const HttpReply& headers) {
      answered = true;
      if (headers.status != 416) return false;  // the package, or a refusal: not read
      const std::optional<ContentRange> range = ParseContentRange(headers.contentRange);
      same = range && range->unsatisfied && range->total == size;
      return true;  // its short page is read, so the connection stays usable
    };
    request.onData = [&](const char*, size_t piece) {
      pageBytes += piece;
      return pageBytes <= kMaxHeaderBytes;
    };
    HttpReply reply;
    const CURLcode result = PerformExchange(connection_.get(), request, reply);
    if (result != CURLE_OK) connection_.reset();
    if (same && result == CURLE_OK) return Probe::kSame;
    return answered ? Probe::kOther : Probe::kNoAnswer;
  }

  // A complete package of an earlier run, still as it was downloaded and
  // confirmed by the server, is used as it is. False when there is none, or
  // it differs: it is downloaded then.
  bool Reuse(TaskItem& item, const std::string& url, const std::string& body,
             const std::string& path) {
    const uint64_t size = ResumableSize(path);
    if (size == 0) return false;
    // The same size is not the same package: every byte must be the ones recorded.
    if (!MatchesDownloadRecord(path, &run_->cancelled)) return false;
    if (!connection_) connection_.reset(curl_easy_init());
    if (!connection_ || ConfirmSize(url, body, size) != Probe::kSame) return false;
    if (OtherPackage(path, item)) return false;
    // Used now: the cap removes it last.
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
    ::unlink((path + kPartialSuffix).c_str());
    state_->Post(*run_, Sized(item, size, size));
    return state_->IfLive(*run_, [&] {
      run_->view->Deliver(DownloadEvent{DownloadEvent::Kind::kAlreadyDownloaded, item.row});
      state_->downloadedQueue.Push(item);
    });
  }

  Reason OverCap(uint64_t size) const {
    return Reason{reason_text::kOverCap,
                  {std::to_string(size), std::to_string(state_->settings.downloadCap)}};
  }

  static DownloadEvent Sized(const TaskItem& item, uint64_t size, uint64_t present) {
    return DownloadEvent{DownloadEvent::Kind::kSized, item.row, static_cast<int64_t>(size),
                         static_cast<int64_t>(present)};
  }

  static DownloadEvent Failed(const TaskItem& item, Reason why) {
    return DownloadEvent{DownloadEvent::Kind::kFailed, item.row, 0, 0, std::move(why)};
  }

  void GiveUp(const TaskItem& item, Reason why) {
    state_->IfLive(*run_, [&] { state_->failedQueue.Push(item); });
    state_->Post(*run_, Failed(item, std::move(why)));
  }

  // One request for the package into its partial file: the rest of it from
  // `resumeFrom` on (0: all of it).
  struct Transfer {
    CURLcode result = CURLE_OK;
    bool replied = false;                  // a reply's headers arrived (any status)
    bool accepted = false;                 // the reply carries the package (or its rest)
    bool giveUp = false;                   // no attempt can succeed: no file, no room
    bool notPackage = false;               // the body is no package: nothing of it kept
    bool fault = false;                    // not a package, a write or the flush to disk failed
    bool restart = false;                  // the reply does not continue the partial file
    bool alreadyComplete = false;          // the partial file is the whole package (416)
    bool complete = false;                 // all of the package is in the partial file, on disk
    bool overCap = false;                  // the package is larger than the download cap
    std::optional<DownloadRecord> record;  // of the complete partial file, when it was hashed
    Reason why;                            // the failure, for the user
  };

  Transfer Fetch(const TaskItem& item, const std::string& url, const std::string& body,
                 const std::string& part, uint64_t resumeFrom, StreamSlot& stream) {
    Transfer t;
    uint64_t openedAt = 0;  // the partial file's size when it was opened
    UniqueFd file;
    std::optional<BufferedWriter> writer;
    // Follows the writes, so the record is ready when the last byte is.
    std::optional<TrailingHasher> hasher;
    uint64_t received = 0;
    uint64_t total = 0;
    // The start of a fresh package, held until its fixed header is here: a
    // body that is not a package is never written over the partial file.
    std::string head;
    auto lastReport = std::chrono::steady_clock::now();

    HttpRequest request;
    request.url = url;
    request.body = body;
    if (resumeFrom > 0) request.rangeFrom = resumeFrom;
    request.caFile = state_->settings.caFile;
    request.stallTime = state_->settings.stallTime;
    request.connectTimeout = state_->settings.connectTimeout;
    request.cancel = &run_->cancelled;
    const auto openPart = [&](int fd, uint64_t present) {
      // What an earlier request left is no longer what the file holds.
      stream.End();
      if (fd < 0) {
        t.giveUp = true;
        t.why = CannotWrite(part);
        return false;
      }
      file.Reset(fd);
      writer.emplace(file.get());
      hasher.emplace(part);
      openedAt = present;
      stream.Open(item, part, present);
      return true;
    };
    request.onHeaders = [&](const HttpReply& headers) {
      t.replied = true;
      uint64_t present = 0;
      const bool ranged = resumeFrom > 0 && (headers.status == 206 || headers.status == 416);
      if (!ranged && headers.status != 200) {
        t.why = DescribeStatus(route_, headers);
        return false;
      }
      if (headers.status == 416) {
        const std::optional<ContentRange> range = ParseContentRange(headers.contentRange);
        // Nothing left to send: fine when the partial file is the whole package;
        // one longer than the package starts over.
        t.alreadyComplete = range && range->unsatisfied && range->total == resumeFrom;
        t.restart = !t.alreadyComplete;
        if (t.alreadyComplete && resumeFrom > state_->settings.downloadCap) {
          t.alreadyComplete = false;
          t.giveUp = t.overCap = true;
          t.why = OverCap(resumeFrom);
        }
        return false;
      }
      if (!headers.hasLength) {
        t.why = Reason{reason_text::kNoLength};
        return false;
      }
      // A package larger than the DownLoad folder's cap is refused before a
      // byte of it is written.
      if (const uint64_t whole = (headers.status == 206 ? resumeFrom : 0) + headers.contentLength;
          whole > state_->settings.downloadCap) {
        t.giveUp = true;
        t.overCap = true;
        t.why = OverCap(whole);
        return false;
      }
      if (headers.status == 206) {
        const std::optional<ContentRange> range = ParseContentRange(headers.contentRange);
        const uint64_t end = resumeFrom + headers.contentLength;
        if (!range || range->unsatisfied || range->first != resumeFrom || range->last + 1 != end ||
            (range->total && *range->total != end)) {
          t.restart = true;
          return false;
        }
        present = resumeFrom;
      }
      // Room for what is still to come, before a byte of it is written.
      const std::optional<uint64_t> free = FreeSpace(state_->DownloadFolder());
      if (free && *free < headers.contentLength) {
        t.giveUp = true;
        t.why = Reason{reason_text::kNoRoom,
                       {state_->DownloadFolder(), std::to_string(headers.contentLength),
                        std::to_string(*free)}};
        return false;
      }
      // A package whose size was not known before the run: the card must
      // have room for it, or fetching it is of no use.
      if (const std::optional<uint64_t> card =
              cardRoot_.empty() ? std::nullopt : FreeSpace(cardRoot_);
          card && *card < present + headers.contentLength) {
        t.giveUp = true;
        t.why = Reason{reason_text::kCardTooSmall,
                       {SizeText(present + headers.contentLength), SizeText(*card)}};
        return false;
      }
      // Its header magic was checked before the rest was asked for.
      if (present > 0 && !openPart(OpenForAppend(part, resumeFrom), present)) {
        t.giveUp = false;
        t.restart = true;
        return false;
      }
      t.accepted = true;
      received = present;
      total = present + headers.contentLength;
      // The whole package's size, and how much of it was already here.
      state_->Post(*run_, Sized(item, total, present));
      lastReport = std::chrono::steady_clock::now();
      return true;
    };
    request.onData = [&](const char* data, size_t size) {
      std::string_view piece(data, size);
      if (!writer) {
        // The package must begin with the header magic "QK" and hold its fixed header.
        const size_t wanted = kPackageFixedSize - head.size();
        head.append(piece.substr(0, wanted));
        if ((!head.empty() && head[0] != 'Q') || (head.size() >= 2 && head[1] != 'K')) {
          t.notPackage = t.fault = true;
          t.why = Reason{reason_text::kNotAPackage};
          return false;
        }
        if (head.size() < kPackageFixedSize) {
          received += size;
          return true;
        }
        // Anything but the asked-for rest starts the package over from byte 0.
        int fd = OpenForWrite(part);
        if (fd < 0) fd = OpenForWrite(part);
        if (!openPart(fd, 0)) return false;
        piece.remove_prefix(std::min(wanted, piece.size()));
        if (!writer->Write(head.data(), head.size())) {
          t.fault = true;
          t.why = CannotWrite(part);
          return false;
        }
      }
      if (!writer->Write(piece.data(), piece.size())) {
        t.fault = true;
        t.why = CannotWrite(part);
        return false;
      }
      hasher->Grown();
      stream.Grown(openedAt + writer->flushed());
      received += size;
      const auto now = std::chrono::steady_clock::now();
      if (now - lastReport >= kProgressInterval) {
        lastReport = now;
        state_->Post(*run_, DownloadEvent{DownloadEvent::Kind::kProgress, item.row, 0,
                                          static_cast<int64_t>(received)});
      }
      return true;
    };

    HttpReply reply;
    t.result = PerformExchange(connection_.get(), request, reply);
    if (writer && !writer->Flush()) {
      t.fault = true;
      t.why = CannotWrite(part);
    }
    if (writer) stream.Grown(openedAt + writer->flushed());
    if (t.alreadyComplete) {
      t.complete = true;
      state_->Post(*run_, Sized(item, resumeFrom, resumeFrom));
    } else if (t.accepted && t.result == CURLE_OK && !t.fault && received >= total) {
      if (writer) {
        t.complete = true;
      } else {
        t.notPackage = true;
        t.why = Reason{reason_text::kNotAPackage};
        t.why.tail = " (" + std::to_string(received) + " bytes)";
      }
    } else if (t.why.empty() && t.result != CURLE_OK) {
      t.why = DescribeFailure(route_, t.result, reply, std::chrono::milliseconds(0));
    }
    if (file.valid() && !file.Close()) {
      t.fault = true;
      t.complete = false;
      t.why = CannotWrite(part);
    }
    if (t.complete && hasher) {
      hasher->Grown();
      t.record = hasher->Finish();
    }
    return t;
  }

  Outcome Download(TaskItem& item) {
    const EngineSettings& settings = state_->settings;
    item.packageFile = PackageFileName(item.name, item.version, item.language);
    std::string body = "2" + FromUtf8(item.packageFile, settings.codePage);
    // A name that cannot be a file here, or does not fit the request body,
    // is given up at once.
    if (const std::string problem = FileNameProblem(item.packageFile); !problem.empty()) {
      GiveUp(item, Literal("the package name \"" + Printable(item.packageFile) +
                           "\" cannot be a file name: " + problem));
      return Outcome::kFailed;
    }
    if (body.size() >= kBodyBufferSize) {
      GiveUp(item, Literal("the package name is too long for a download request"));
      return Outcome::kFailed;
    }
    const std::string path = state_->DownloadFolder() + item.packageFile;
    // The package is written here and gets its name only once it is complete.
    const std::string part = path + kPartialSuffix;
    const std::string url =
        ServerUrl(settings.tls, settings.host, settings.port, settings.serverPath);
    needed_.insert(item.packageFile);
    needed_.insert(item.packageFile + kPartialSuffix);

    // Another download of this package (another card's, another program's)
    // is waited for; its package is then found complete and used.
    PackageLock lock =
        PackageLock::Take(path, [this] { return run_->PauseUnlessCancelled(kPackageLockRetry); });
    lock.RemoveOnRelease();
    if (Cancelled()) return Outcome::kCancelled;
    if (!lock.held()) {
      errno = lock.error();
      GiveUp(item, CannotWrite(lock.lockPath()));
      return Outcome::kFailed;
    }
    if (Reuse(item, url, body, path)) return Outcome::kDownloaded;
    if (Cancelled()) return Outcome::kCancelled;

    // Why the last attempt failed: a later attempt's start says it, and it
    // stands for the package once every attempt has failed.
    Reason lastWhy;
    for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
      if (!state_->Post(*run_,
                        DownloadEvent{DownloadEvent::Kind::kStarted, item.row, 0, 0, lastWhy})) {
        return Outcome::kCancelled;
      }
      if (!run_->PauseUnlessCancelled(settings.attemptPause)) return Outcome::kCancelled;
      if (!connection_) connection_.reset(curl_easy_init());
      if (!connection_) continue;

      // The install worker may take the package as it arrives; every way
      // out of the attempt but the one below ends that.
      StreamSlot stream(*state_);
      // What an earlier attempt or run left is continued, not fetched again.
      Transfer t = Fetch(item, url, body, part, ResumableSize(part), stream);
      if (t.restart && !Cancelled()) t = Fetch(item, url, body, part, 0, stream);
      // A stopped transfer keeps its partial file for the next run.
      if (Cancelled()) return Outcome::kCancelled;
      if (t.giveUp) {
        // What came of a package over the cap is of no use to a later run either.
        if (t.overCap) ::unlink(part.c_str());
        GiveUp(item, t.why);
        return Outcome::kFailed;
      }
      // NOLINTNEXTLINE(bugprone-branch-clone): two causes, each with its reason
      if (t.result != CURLE_OK && t.result != CURLE_WRITE_ERROR) {
        // A broken connection is not reused for the next attempt.
        connection_.reset();
      } else if (!t.accepted && t.replied) {
        // An unread refusal body may still be on its way.
        connection_.reset();
      }
      if (t.complete) {
        // Before it gets its name: another package than the one asked for
        // (a cache's reply for another request) must never be installed.
        if (const auto other = OtherPackage(part, item)) {
          ::unlink(part.c_str());
          t.why = Reason{reason_text::kAnotherPackage,
                         {item.name + " " + item.version + " (" + item.language + ")", *other}};
          t.complete = false;
          t.accepted = true;
        }
      }
      // Hashed before it gets its name, so the record is of what was checked.
      std::optional<DownloadRecord> record;
      if (t.complete) {
        ::unlink(DownloadRecordPath(path).c_str());
        record = t.record ? std::move(t.record) : HashFile(part, &run_->cancelled);
        // Kept as the partial file: the next run finds it whole and hashes it then.
        if (Cancelled()) return Outcome::kCancelled;
      }
      if (t.complete && CommitPartialFile(part, path)) {
        // Without a record it is fetched again next time, never used unproven.
        if (record) WriteDownloadRecord(path, *record);
        // Reported before it is queued, so the row never shows "downloaded"
        // after the install worker has already taken it.
        // One that the install worker is installing as it arrived is its own:
        // its row shows the install from now on, whatever the card does.
        const bool queued = state_->IfLive(*run_, [&] {
          run_->view->Deliver(DownloadEvent{DownloadEvent::Kind::kDownloaded, item.row});
          if (stream.EndWhole(path)) {
            run_->view->Deliver(InstallEvent{InstallEvent::Kind::kStarted, item.row});
          } else {
            state_->downloadedQueue.Push(item);
          }
        });
        if (queued) KeepUnderCap();
        return queued ? Outcome::kDownloaded : Outcome::kCancelled;
      }
      if (t.complete) t.why = CannotWrite(path);
      lastWhy = t.why;
      // The request, its sending or the header query failed.
      if (!t.accepted && !t.alreadyComplete && !t.replied) continue;
      // A cut transfer keeps its part; a body that is no package never touched it.
      if (!state_->Post(*run_, Failed(item, t.why))) return Outcome::kCancelled;
    }
    // The partial file stays: a later run continues it. The last attempt's
    // reason stands for the package.
    GiveUp(item, lastWhy);
    return Outcome::kFailed;
  }

  std::shared_ptr<EngineState> state_;
  std::shared_ptr<WorkerRun> run_;
  const std::string cardRoot_;
  const Route route_;
  CurlHandle connection_;
  // The files of this run's packages and their partial files: never removed by the cap.
  std::set<std::string> needed_;
};

}  // namespace

void RunDownloadWorker(std::shared_ptr<EngineState> state, std::shared_ptr<WorkerRun> run,
                       std::string cardRoot) {
  RunWorkerThread<DownloadRun>("zantor-download", *run, state, run, std::move(cardRoot));
}

}  // namespace zantor::online_detail
