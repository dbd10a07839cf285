// ListWorker: the login exchange, then the software list into pendingQueue.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <string>

#include "core/messages.h"
#include "online/engine_state.h"
#include "online/file_util.h"
#include "online/http_exchange.h"
#include "online/login_body.h"
#include "online/softinfo_parser.h"

namespace zantor::online_detail {
namespace {

constexpr size_t kLoginReplyBytes = 1024;
constexpr const char* kListBody = "1checksoftinfolist";

std::string ServerUrl(const EngineSettings& settings) {
  return "http://" + settings.host + ":" + std::to_string(settings.port) + "/" +
         settings.serverPath;
}

bool IsConnectFailure(CURLcode code) {
  return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT ||
         code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_URL_MALFORMAT ||
         code == CURLE_UNSUPPORTED_PROTOCOL;
}

bool ReadWhole(int fd, std::string& out) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    out.append(buffer, static_cast<size_t>(got));
  }
}

class ListRun {
 public:
  ListRun(std::shared_ptr<EngineState> state, std::shared_ptr<WorkerRun> run, ListInput input)
      : state_(std::move(state)), run_(std::move(run)), input_(std::move(input)) {}

  void Run() {
    try {
      RunSteps();
    } catch (const std::bad_alloc&) {
      connection_.reset();
      PostLast(NET_OUT_OF_MEMORY, 0);
    } catch (...) {
      connection_.reset();
      PostLast(NET_OUT_OF_MEMORY, 0);
    }
  }

 private:
  bool Cancelled() const { return run_->cancelled.load(); }

  // The worker's last message: the thread slot reads "none" before it.
  void PostLast(int32_t code, int32_t subCode) {
    run_->slotNone.store(true);
    state_->Post(*run_, WM_NET_LOGIN_STATUS, code, subCode);
  }

  void RunSteps() {
    const EngineSettings& settings = state_->settings;
    connection_.reset(curl_easy_init());
    if (!connection_) return PostLast(NET_NO_INTERNET, 0);
    if (Cancelled()) return End();

    // Login.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    const int seconds = static_cast<int>((millis / 1000) % 60);
    const int milliseconds = static_cast<int>(millis % 1000);
    std::string body =
        BuildLoginBody(input_.request.userName, input_.request.password, input_.request.serial,
                       seconds, milliseconds, settings.codePage);
    // The password is not needed past this point.
    input_.request.password.assign(input_.request.password.size(), '\0');
    input_.request.password.clear();
    if (body.empty()) {
      // An account that does not fit the login body is never sent cut short.
      connection_.reset();
      return PostLast(NET_LOGIN_FAILED, LOGIN_REFUSED);
    }

    std::string loginReply;
    HttpRequest login;
    login.url = ServerUrl(settings);
    login.body = body;
    login.stallTime = settings.stallTime;
    login.cancel = &run_->cancelled;
    login.onData = [&loginReply](const char* data, size_t size) {
      // Only the beginning counts; the rest is read off so the connection stays usable.
      if (loginReply.size() < kLoginReplyBytes) {
        loginReply.append(data, std::min(size, kLoginReplyBytes - loginReply.size()));
      }
      return true;
    };
    HttpReply reply;
    const CURLcode loginResult = PerformExchange(connection_.get(), login, reply);
    body.assign(body.size(), '\0');
    if (Cancelled()) return End();
    if (loginResult != CURLE_OK) {
      connection_.reset();
      if (loginResult == CURLE_OUT_OF_MEMORY) return PostLast(NET_OUT_OF_MEMORY, 0);
      if (IsConnectFailure(loginResult)) return PostLast(NET_NO_CONNECTION, 0);
      return PostLast(NET_LOGIN_FAILED, reply.headersSeen ? LOGIN_READ_FAILED : LOGIN_SEND_FAILED);
    }
    // The reply is read as code page 936; "O" and "K" are single bytes there,
    // so looking at the first two bytes is the same test.
    const bool accepted = loginReply.size() >= 2 &&
                          (loginReply[0] == 'O' || loginReply[0] == 'o') &&
                          (loginReply[1] == 'K' || loginReply[1] == 'k');
    if (!accepted) {
      connection_.reset();
      return PostLast(NET_LOGIN_FAILED, LOGIN_REFUSED);
    }
    if (!state_->Post(*run_, WM_NET_LOGIN_STATUS, NET_LOGGED_IN, 0)) return End();

    // Software list on the same connection.
    if (!state_->Post(*run_, WM_NET_LOGIN_STATUS, NET_LIST_REQUESTED, 0)) return End();
    const std::string folder = state_->DownloadFolder();
    const std::string listPath = folder + "SoftInfo.txt";
    UniqueFd file;
    int32_t refusal = 0;
    HttpRequest list;
    list.url = login.url;
    list.body = kListBody;
    list.stallTime = settings.stallTime;
    list.cancel = &run_->cancelled;
    list.onHeaders = [&](const HttpReply& headers) {
      if (!headers.hasLength) {
        refusal = NET_NO_LENGTH;
        return false;
      }
      file.Reset(OpenForWrite(listPath));
      if (!file.valid()) file.Reset(OpenForWrite(listPath));
      if (!file.valid()) {
        // Creating the folder fails also when it exists: then the file is the problem.
        std::string bare = folder;
        bare.pop_back();
        if (::mkdir(bare.c_str(), 0755) != 0) {
          refusal = NET_FOLDER_FAILED;
          return false;
        }
        file.Reset(OpenForWrite(listPath));
        if (!file.valid()) file.Reset(OpenForWrite(listPath));
        if (!file.valid()) {
          refusal = NET_FILE_FAILED;
          return false;
        }
      }
      return true;
    };
    bool writeFailed = false;
    list.onData = [&](const char* data, size_t size) {
      if (!WriteAll(file.get(), data, size)) {
        writeFailed = true;
        return false;
      }
      return true;
    };
    const CURLcode listResult = PerformExchange(connection_.get(), list, reply);
    if (Cancelled()) return End();
    if (refusal != 0) {
      connection_.reset();
      return PostLast(refusal, 0);
    }
    if (listResult == CURLE_OUT_OF_MEMORY) {
      connection_.reset();
      return PostLast(NET_OUT_OF_MEMORY, 0);
    }
    if (listResult != CURLE_OK || writeFailed || !reply.headersSeen ||
        reply.bodyBytes < reply.contentLength) {
      // A list cut short would silently hide software; report the failed exchange.
      connection_.reset();
      if (writeFailed) return PostLast(NET_FILE_FAILED, 0);
      return PostLast(NET_LIST_SEND_FAILED, 0);
    }

    state_->pendingQueue.Clear();
    std::string saved;
    if (!ReadWhole(file.get(), saved)) {
      connection_.reset();
      return PostLast(NET_FILE_FAILED, 0);
    }
    file.Close();
    SoftInfoResult parsed = ParseSoftInfo(saved, input_.request.deviceLanguage, settings.codePage);
    if (parsed.htmlReply) {
      connection_.reset();
      return PostLast(NET_HTML_REPLY, 0);
    }
    for (const TaskItem& item : parsed.items) state_->pendingQueue.Push(item);
    // The connection stays open for the downloads; kept only for a live run,
    // so a stopped login never leaves one behind.
    CurlHandle keep = std::move(connection_);
    state_->IfLive(*run_, [&] { state_->KeepConnection(std::move(keep)); });
    PostLast(NET_LIST_READY, 0);
  }

  void End() {
    connection_.reset();
    run_->slotNone.store(true);
  }

  std::shared_ptr<EngineState> state_;
  std::shared_ptr<WorkerRun> run_;
  ListInput input_;
  CurlHandle connection_;
};

}  // namespace

void RunListWorker(std::shared_ptr<EngineState> state, std::shared_ptr<WorkerRun> run,
                   ListInput input) {
  RunWorkerThread<ListRun>("zantor-list", *run, state, run, std::move(input));
}

}  // namespace zantor::online_detail
