// ListWorker: the login exchange, then the software list into pendingQueue.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "core/messages.h"
#include "online/engine_state.h"
#include "online/file_util.h"
#include "online/http_exchange.h"
#include "online/login_body.h"
#include "online/package_lock.h"
#include "online/server_endpoint.h"
#include "online/softinfo_parser.h"
#include "platform/secure_string.h"

namespace zantor::online_detail {
namespace {

constexpr const char* kListBody = "1checksoftinfolist";

bool IsConnectFailure(CURLcode code) {
  return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT ||
         code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_URL_MALFORMAT ||
         code == CURLE_UNSUPPORTED_PROTOCOL;
}

std::string Figure(uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

class ListRun {
 public:
  ListRun(std::shared_ptr<EngineState> state, std::shared_ptr<WorkerRun> run, ListInput input)
      : state_(std::move(state)),
        run_(std::move(run)),
        input_(std::move(input)),
        route_(RouteTo(state_->settings.host, state_->settings.port, state_->settings.tls)) {}

  void Run() {
    try {
      RunSteps();
    } catch (...) {
      connection_.reset();
      PostLast(NET_OUT_OF_MEMORY, 0);
    }
  }

 private:
  bool Cancelled() const { return run_->cancelled.load(); }

  // The worker's last message: the thread slot reads "none" before it.
  void PostLast(int32_t code, int32_t subCode, Reason why = {}) {
    run_->slotNone.store(true);
    state_->Post(*run_, LoginEvent{code, subCode, std::move(why)});
  }

  // A failure whose cause the code alone does not tell.
  void Fail(int32_t code, int32_t subCode, Reason why) {
    connection_.reset();
    PostLast(code, subCode, std::move(why));
  }

  HttpRequest Request(std::string_view body) const {
    HttpRequest request;
    const EngineSettings& settings = state_->settings;
    request.url = ServerUrl(settings.tls, settings.host, settings.port, settings.serverPath);
    request.caFile = settings.caFile;
    request.body = body;
    request.stallTime = state_->settings.stallTime;
    request.connectTimeout = state_->settings.connectTimeout;
    request.deadline = state_->settings.exchangeDeadline;
    request.cancel = &run_->cancelled;
    return request;
  }

  // A failed exchange: a refused connection, a status other than 200, a
  // reply cut or too slow. The transfer code says which step it was.
  void FailExchange(CURLcode result, const HttpReply& reply, int32_t code, int32_t subCode) {
    if (result == CURLE_OUT_OF_MEMORY) return Fail(NET_OUT_OF_MEMORY, 0, {});
    const bool unreachable =
        IsConnectFailure(result) || (result == CURLE_OPERATION_TIMEDOUT && !reply.connected);
    if (reply.headersSeen && reply.status != 200) {
      return Fail(code, subCode, DescribeStatus(route_, reply));
    }
    Reason why = DescribeFailure(route_, result, reply, state_->settings.exchangeDeadline);
    if (unreachable) return Fail(NET_NO_CONNECTION, 0, why);
    Fail(code, subCode, why);
  }

  void RunSteps() {
    connection_.reset(curl_easy_init());
    if (!connection_) return PostLast(NET_NO_INTERNET, 0);
    if (Cancelled()) return End();
    if (!LogIn()) return;
    if (!state_->Post(*run_, LoginEvent{NET_LOGGED_IN, 0, {}})) return End();
    if (!state_->Post(*run_, LoginEvent{NET_LIST_REQUESTED, 0, {}})) return End();
    if (!FetchList()) return;
    // The connection stays open for the downloads; kept only for a live run,
    // so a stopped login never leaves one behind.
    CurlHandle keep = std::move(connection_);
    state_->IfLive(*run_, [&] { state_->KeepConnection(std::move(keep)); });
    run_->slotNone.store(true);
    LoginEvent ready{NET_LIST_READY, 0, {}};
    const std::deque<TaskItem> offers = state_->pendingQueue.Snapshot();
    ready.offers.assign(offers.begin(), offers.end());
    state_->Post(*run_, std::move(ready));
  }

  // False when the run ended (its last message posted, or cancelled).
  bool LogIn() {
    const EngineSettings& settings = state_->settings;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    const int seconds = static_cast<int>((millis / 1000) % 60);
    const int milliseconds = static_cast<int>(millis % 1000);
    std::string body =
        BuildLoginBody(input_.request.userName, input_.request.password, input_.request.serial,
                       seconds, milliseconds, settings.codePage);
    // The password is not needed past this point.
    input_.request.password = SecureString();
    if (body.empty()) {
      // An account that does not fit the login body is never sent cut short.
      connection_.reset();
      PostLast(NET_LOGIN_FAILED, LOGIN_REFUSED);
      return false;
    }

    // The verdict is in the reply's first two bytes; once they are here the
    // rest is not waited for.
    std::string verdict;
    bool decided = false;
    uint64_t announced = 0;
    HttpRequest login = Request(body);
    login.onHeaders = [&](const HttpReply& headers) {
      announced = headers.contentLength;
      return headers.status == 200;  // anything else is no verdict
    };
    uint64_t received = 0;
    login.onData = [&](const char* data, size_t size) {
      verdict.append(data, std::min(size, 2 - verdict.size()));
      decided = verdict.size() == 2;
      received += size;
      // A reply that is whole by now leaves the connection usable.
      return !decided || received >= announced;
    };
    HttpReply reply;
    CURLcode result = PerformExchange(connection_.get(), login, reply);
    // The body unscrambles to the password.
    WipeString(body);
    if (Cancelled()) {
      End();
      return false;
    }
    if (decided && result == CURLE_WRITE_ERROR) {
      // Stopped reading on purpose: the connection is not reusable.
      connection_.reset(curl_easy_init());
      if (!connection_) {
        PostLast(NET_NO_INTERNET, 0);
        return false;
      }
      result = CURLE_OK;
    }
    if (result != CURLE_OK || !decided) {
      if (result == CURLE_OK && reply.status == 200) {
        // A 200 with less than two bytes is the server's own answer: no "OK".
        connection_.reset();
        PostLast(NET_LOGIN_FAILED, LOGIN_REFUSED);
        return false;
      }
      const int32_t sub = reply.headersSeen ? LOGIN_READ_FAILED : LOGIN_SEND_FAILED;
      FailExchange(result == CURLE_OK ? CURLE_WRITE_ERROR : result, reply, NET_LOGIN_FAILED, sub);
      return false;
    }
    // The reply is read as code page 936; "O" and "K" are single bytes there,
    // so looking at the first two bytes is the same test.
    const bool accepted =
        (verdict[0] == 'O' || verdict[0] == 'o') && (verdict[1] == 'K' || verdict[1] == 'k');
    if (!accepted) {
      connection_.reset();
      PostLast(NET_LOGIN_FAILED, LOGIN_REFUSED);
      return false;
    }
    return true;
  }

  // Saves SoftInfo.txt and parses it as it arrives. False when the run ended.
  bool FetchList() {
    const EngineSettings& settings = state_->settings;
    const std::string folder = state_->DownloadFolder();
    const std::string listPath = folder + "SoftInfo.txt";
    UniqueFd file;
    int32_t refusal = 0;
    std::string refusalWhy;
    // The server sent the list; what failed is our folder, and it is named.
    int folderError = 0;
    const auto folderFailed = [&](int32_t code, int error) {
      std::string shown = folder;
      if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
      Fail(code, 0,
           Reason{reason_text::kDownloadFolder,
                  {shown, std::generic_category().message(error)},
                  {},
                  {}});
      return false;
    };
    // Two cards listed at once (or two programs) would write one file
    // through each other: the second waits for the first to be done.
    PackageLock lock;
    const auto openList = [&]() -> int {
      if (!lock.held()) {
        lock = PackageLock::Take(listPath,
                                 [this] { return run_->PauseUnlessCancelled(kPackageLockRetry); });
        if (!lock.held()) {
          errno = lock.error() != 0 ? lock.error() : ECANCELED;
          return -1;
        }
        lock.RemoveOnRelease();
      }
      return OpenForWrite(listPath);
    };
    uint64_t written = 0;
    SoftInfoStream parser(input_.request.deviceLanguage, settings.codePage);
    HttpRequest list = Request(kListBody);
    list.onHeaders = [&](const HttpReply& headers) {
      if (headers.status != 200) return false;
      if (!headers.hasLength) {
        refusal = NET_NO_LENGTH;
        return false;
      }
      if (headers.contentLength > kSoftInfoMaxBytes) {
        refusal = NET_LIST_SEND_FAILED;
        refusalWhy = "the software list is too long: " + Figure(headers.contentLength) +
                     ", at most " + Figure(kSoftInfoMaxBytes) + " are accepted";
        return false;
      }
      file.Reset(openList());
      if (!file.valid()) file.Reset(openList());
      if (!file.valid()) {
        const int openError = errno;
        // Creating the folder fails also when it exists: then the file is the problem.
        std::string bare = folder;
        bare.pop_back();
        if (::mkdir(bare.c_str(), 0700) != 0) {
          refusal = NET_FOLDER_FAILED;
          // A folder that exists (or a file in its place) says more by
          // why the list could not be made in it.
          folderError = errno == EEXIST && openError != ENOENT ? openError : errno;
          return false;
        }
        file.Reset(openList());
        if (!file.valid()) file.Reset(openList());
        if (!file.valid()) {
          refusal = NET_FILE_FAILED;
          folderError = errno;
          return false;
        }
      }
      return true;
    };
    bool writeFailed = false;
    list.onData = [&](const char* data, size_t size) {
      written += size;
      if (written > kSoftInfoMaxBytes) {
        // More than its announced length: never written past the bound.
        refusal = NET_LIST_SEND_FAILED;
        refusalWhy =
            "the software list is longer than the " + Figure(kSoftInfoMaxBytes) + " accepted";
        return false;
      }
      if (!WriteAll(file.get(), data, size)) {
        writeFailed = true;
        folderError = errno;
        return false;
      }
      // An HTML page or too many records: no use reading further.
      return parser.Feed(std::string_view(data, size));
    };
    HttpReply reply;
    const CURLcode result = PerformExchange(connection_.get(), list, reply);
    if (Cancelled()) {
      End();
      return false;
    }
    if (refusal != 0) {
      if (folderError != 0) return folderFailed(refusal, folderError);
      Fail(refusal, 0, Literal(refusalWhy));
      return false;
    }
    SoftInfoResult& parsed = parser.result();
    // The parser may refuse the list while it streams or only at its end.
    auto refusedByParser = [&] {
      if (parsed.htmlReply) {
        Fail(NET_HTML_REPLY, 0, {});
        return true;
      }
      if (parsed.tooManyRecords) {
        Fail(NET_LIST_SEND_FAILED, 0,
             Literal("the software list has more than " + std::to_string(kSoftInfoMaxRecords) +
                     " records"));
        return true;
      }
      return false;
    };
    if (refusedByParser()) return false;
    if (writeFailed) return folderFailed(NET_FILE_FAILED, folderError);
    if (result != CURLE_OK || !reply.headersSeen || reply.status != 200 ||
        reply.bodyBytes < reply.contentLength) {
      // A list cut short would silently hide software; report the failed exchange.
      FailExchange(result == CURLE_OK ? CURLE_PARTIAL_FILE : result, reply, NET_LIST_SEND_FAILED,
                   0);
      return false;
    }
    parser.Finish();
    if (refusedByParser()) return false;
    if (!file.Close()) return folderFailed(NET_FILE_FAILED, errno);
    state_->pendingQueue.Clear();
    for (TaskItem& item : parsed.items) state_->pendingQueue.Push(item);
    return true;
  }

  void End() {
    connection_.reset();
    run_->slotNone.store(true);
  }

  std::shared_ptr<EngineState> state_;
  std::shared_ptr<WorkerRun> run_;
  ListInput input_;
  const Route route_;
  CurlHandle connection_;
};

}  // namespace

void RunListWorker(std::shared_ptr<EngineState> state, std::shared_ptr<WorkerRun> run,
                   ListInput input) {
  RunWorkerThread<ListRun>("zantor-list", *run, state, run, std::move(input));
}

}  // namespace zantor::online_detail
