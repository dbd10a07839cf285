#include "update_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "online/login_body.h"
#include "package_folder.h"
#include "platform/codepage.h"

namespace zantor::server {

struct UpdateServer::Connection {
  std::mutex mutex;
  int fd = -1;  // closed by the connection thread; -1 afterwards
  std::string peer;
  std::thread thread;
  std::atomic<bool> done{false};
  bool loggedIn = false;
};

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 1024 * 1024;
constexpr std::string_view kListBody = "1checksoftinfolist";
constexpr std::string_view kLoginAccepted = "OK";
constexpr std::string_view kLoginRefused = "ERROR: login refused";

std::mutex logMutex;

// Request texts can hold anything; keep log lines on one line and printable.
std::string Printable(std::string_view text, size_t limit = 200) {
  std::string out;
  for (char c : text.substr(0, limit)) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(byte >= 0x20 && byte < 0x7F ? c : '?');
  }
  if (text.size() > limit) out += "...";
  return out;
}

void Log(const std::string& line) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &utc);
  const std::string text = std::string(stamp) + " " + line + "\n";
  std::lock_guard<std::mutex> lock(logMutex);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    default:
      return "Error";
  }
}

std::string HtmlPage(int status, std::string_view message) {
  return "<html><head><title>" + std::to_string(status) + " " + Reason(status) +
         "</title></head><body><h1>" + Reason(status) + "</h1><p>" + std::string(message) +
         "</p></body></html>\n";
}

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) { return EqualsNoCase(a, b); }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

struct Request {
  std::string method;
  std::string target;
  std::string body;
  bool keepAlive = true;
};

enum class ReadStatus { kRequest, kClosed, kBad };

// Reads requests off one connection; bytes after a request stay for the next.
class RequestReader {
 public:
  explicit RequestReader(int fd) : fd_(fd) {}

  // On kBad, `status` and `message` say what to answer before closing.
  ReadStatus Read(Request& request, int& status, std::string& message) {
    request = Request();
    size_t headerEnd;
    for (;;) {
      // Empty lines before a request line are allowed.
      while (buffer_.starts_with("\r\n")) buffer_.erase(0, 2);
      headerEnd = buffer_.find("\r\n\r\n");
      if (headerEnd != std::string::npos) break;
      if (buffer_.size() > kMaxHeaderBytes) return Bad(431, "header too large", status, message);
      if (!Fill()) {
        if (buffer_.empty()) return ReadStatus::kClosed;
        return Bad(400, "incomplete request", status, message);
      }
    }
    if (headerEnd > kMaxHeaderBytes) return Bad(431, "header too large", status, message);
    const std::string head = buffer_.substr(0, headerEnd);
    buffer_.erase(0, headerEnd + 4);

    size_t lineEnd = head.find("\r\n");
    const std::string_view requestLine = std::string_view(head).substr(0, lineEnd);
    const size_t space1 = requestLine.find(' ');
    const size_t space2 = requestLine.rfind(' ');
    if (space1 == std::string_view::npos || space1 == space2) {
      return Bad(400, "malformed request line", status, message);
    }
    request.method = std::string(requestLine.substr(0, space1));
    request.target = std::string(requestLine.substr(space1 + 1, space2 - space1 - 1));
    const std::string_view version = requestLine.substr(space2 + 1);
    if (version == "HTTP/1.0") {
      request.keepAlive = false;
    } else if (version != "HTTP/1.1") {
      return Bad(400, "unsupported HTTP version", status, message);
    }

    std::optional<size_t> contentLength;
    bool chunked = false;
    bool expectContinue = false;
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      const std::string_view line = std::string_view(head).substr(pos, end - pos);
      pos = end + 2;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') {
        return Bad(400, "malformed header", status, message);
      }
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = Trim(line.substr(colon + 1));
      if (EqualsNoCaseAscii(name, "Content-Length")) {
        size_t length = 0;
        auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (value.empty() || ec != std::errc() || ptr != value.data() + value.size() ||
            (contentLength && *contentLength != length)) {
          return Bad(400, "malformed Content-Length", status, message);
        }
        contentLength = length;
      } else if (EqualsNoCaseAscii(name, "Transfer-Encoding")) {
        if (!EqualsNoCaseAscii(value, "chunked")) {
          return Bad(501, "unsupported transfer encoding", status, message);
        }
        chunked = true;
      } else if (EqualsNoCaseAscii(name, "Connection")) {
        if (EqualsNoCaseAscii(value, "close")) request.keepAlive = false;
        if (EqualsNoCaseAscii(value, "keep-alive")) request.keepAlive = true;
      } else if (EqualsNoCaseAscii(name, "Expect")) {
        expectContinue = EqualsNoCaseAscii(value, "100-continue");
      }
    }

    if (expectContinue && (chunked || contentLength.value_or(0) > 0)) {
      if (!SendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) return ReadStatus::kClosed;
    }
    if (chunked) return ReadChunked(request, status, message);
    const size_t length = contentLength.value_or(0);
    if (length > kMaxBodyBytes) return Bad(413, "request body too large", status, message);
    while (buffer_.size() < length) {
      if (!Fill()) return Bad(400, "incomplete body", status, message);
    }
    request.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return ReadStatus::kRequest;
  }

 private:
  static ReadStatus Bad(int code, const char* text, int& status, std::string& message) {
    status = code;
    message = text;
    return ReadStatus::kBad;
  }

  bool Fill() {
    char chunk[16 * 1024];
    for (;;) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(got));
      return true;
    }
  }

  bool ReadLine(std::string& line) {
    size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos) {
      if (buffer_.size() > kMaxHeaderBytes || !Fill()) return false;
    }
    line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return true;
  }

  ReadStatus ReadChunked(Request& request, int& status, std::string& message) {
    for (;;) {
      std::string line;
      if (!ReadLine(line)) return Bad(400, "malformed chunk", status, message);
      std::string_view sizeText = Trim(std::string_view(line).substr(0, line.find(';')));
      size_t size = 0;
      auto [ptr, ec] =
          std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
      if (sizeText.empty() || ec != std::errc() || ptr != sizeText.data() + sizeText.size()) {
        return Bad(400, "malformed chunk size", status, message);
      }
      if (size == 0) break;
      if (size > kMaxBodyBytes || request.body.size() + size > kMaxBodyBytes) {
        return Bad(413, "request body too large", status, message);
      }
      while (buffer_.size() < size + 2) {
        if (!Fill()) return Bad(400, "incomplete chunk", status, message);
      }
      if (buffer_.compare(size, 2, "\r\n") != 0)
        return Bad(400, "malformed chunk", status, message);
      request.body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
    }
    // Trailer fields up to the empty line.
    for (;;) {
      std::string line;
      if (!ReadLine(line)) return Bad(400, "malformed trailer", status, message);
      if (line.empty()) return ReadStatus::kRequest;
    }
  }

  int fd_;
  std::string buffer_;
};

// One request's answer on one connection, with the faults applied.
class Exchange {
 public:
  Exchange(const ServerConfig& config, UpdateServer::Connection& connection, int stopFd,
           const Request& request)
      : config_(config), connection_(connection), stopFd_(stopFd), request_(request) {}

  // False when the connection is to be closed afterwards.
  bool Answer() {
    const std::string& body = request_.body;
    if (body.empty()) return Error(400, "empty request", "an empty body is no request");
    switch (body[0]) {
      case '0':
        return Login();
      case '1':
        return List();
      case '2':
        return Download();
      default:
        return Error(400, "unknown operation '" + Printable(body.substr(0, 1)) + "'",
                     "unknown operation");
    }
  }

  const std::string& logLine() const { return log_; }

 private:
  int fd() const { return connection_.fd; }

  // Waits `ms` milliseconds; true when the server is stopping meanwhile.
  bool SleepOrStop(int ms) {
    pollfd p{stopFd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  // Sends nothing more; holds the connection until the peer goes or the server stops.
  void Stall() {
    pollfd p[2] = {{fd(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    while (::poll(p, 2, -1) < 0 && errno == EINTR) {
    }
  }

  std::string Head(int status, std::string_view contentType, std::optional<size_t> length) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    head += "Server: updatezantor-server\r\n";
    head += "Content-Type: " + std::string(contentType) + "\r\n";
    if (length) {
      head += "Content-Length: " + std::to_string(*length) + "\r\n";
    } else {
      head += "Transfer-Encoding: chunked\r\n";
    }
    head += request_.keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    head += "\r\n";
    return head;
  }

  bool Reply(int status, std::string_view contentType, std::string_view body) {
    std::string whole = Head(status, contentType, body.size());
    whole += body;
    return SendAll(fd(), whole) && request_.keepAlive;
  }

  bool Error(int status, const std::string& logText, std::string_view pageText) {
    log_ = std::to_string(status) + " " + logText;
    return Reply(status, "text/html", HtmlPage(status, pageText));
  }

  bool Login() {
    if (config_.faults.slowLoginMs > 0 && SleepOrStop(config_.faults.slowLoginMs)) {
      log_ = "login abandoned (stopping)";
      return false;
    }
    // The body is never logged: it carries the password.
    const std::optional<LoginCredentials> credentials =
        DecodeLoginBody(request_.body, config_.codePage);
    std::string verdict;
    bool accepted = false;
    if (!credentials) {
      verdict = "refused (malformed body)";
    } else if (config_.faults.refuseLogin) {
      verdict = "refused (fault mode)";
    } else if (!AccountAccepts(config_.accounts, credentials->userName, credentials->password,
                               credentials->serial)) {
      verdict = "refused";
    } else {
      verdict = "accepted";
      accepted = true;
    }
    connection_.loggedIn = accepted;
    log_ = "200 login " + verdict;
    return Reply(200, "text/plain", accepted ? kLoginAccepted : kLoginRefused);
  }

  bool NeedsLogin() { return config_.requireLogin && !connection_.loggedIn; }

  bool List() {
    if (request_.body != kListBody) return Error(400, "unknown list request", "unknown request");
    if (NeedsLogin()) return Error(403, "list before login", "please log in first");
    const Faults& faults = config_.faults;
    if (faults.htmlList) {
      log_ = "200 list as HTML page (fault mode)";
      return Reply(200, "text/html", HtmlPage(500, "The software list is not available."));
    }
    const std::vector<PackageFile> packages = ListPackageFiles(config_.packages);
    const std::string list = BuildSoftInfo(packages, config_.codePage);
    log_ = "200 list " + std::to_string(packages.size()) + " packages, " +
           std::to_string(list.size()) + " bytes";
    const bool chunked = faults.noLength;
    if (chunked) log_ += ", chunked (fault mode)";
    std::string out = Head(200, "text/plain", chunked ? std::nullopt : std::optional(list.size()));
    std::string payload;
    if (chunked && !list.empty()) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", list.size());
      payload = size + list + "\r\n";
    } else {
      payload = list;
    }
    if (faults.stallListAfter && *faults.stallListAfter < list.size()) {
      // Counted in list bytes, after the chunk header if there is one.
      const size_t headerSize = chunked && !list.empty() ? payload.find("\r\n") + 2 : 0;
      out += payload.substr(0, headerSize + *faults.stallListAfter);
      log_ += ", stalled after " + std::to_string(*faults.stallListAfter) + " bytes (fault mode)";
      if (SendAll(fd(), out)) Stall();
      return false;
    }
    out += payload;
    if (chunked) out += "0\r\n\r\n";
    return SendAll(fd(), out) && request_.keepAlive;
  }

  bool Download() {
    const std::string requested =
        ToUtf8(std::string_view(request_.body).substr(1), config_.codePage);
    const std::string shown = Printable(requested);
    // Before the lookup, so that the answer tells nothing about the folder.
    if (NeedsLogin()) return Error(403, "download before login: " + shown, "please log in first");
    std::filesystem::path path;
    switch (FindPackageFile(config_.packages, requested, path)) {
      case PackageLookup::kRefused:
        return Error(403, "download refused: " + shown, "This file name is not allowed.");
      case PackageLookup::kMissing:
        return Error(404, "download missing: " + shown, "The requested package does not exist.");
      case PackageLookup::kFound:
        break;
    }
    const Faults& faults = config_.faults;
    if (faults.htmlDownload) {
      log_ = "200 download " + shown + " as HTML page (fault mode)";
      return Reply(200, "text/html", HtmlPage(500, "Runtime Error"));
    }

    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (file < 0 || ::fstat(file, &info) != 0) {
      if (file >= 0) ::close(file);
      return Error(404, "download unreadable: " + shown, "The requested package cannot be read.");
    }
    const size_t size = static_cast<size_t>(info.st_size);
    const bool keepAlive = SendPackage(file, size);
    ::close(file);
    log_ = "200 download " + shown + " " + std::to_string(size) + " bytes" + log_;
    return keepAlive;
  }

  // Sends the reply of a found package; appends fault notes to log_.
  bool SendPackage(int file, size_t size) {
    const Faults& faults = config_.faults;
    const size_t announced = faults.shortBody ? size + 1000 : size;
    if (!SendAll(fd(), Head(200, "application/octet-stream", announced))) return false;

    size_t limit = size;
    if (faults.drop) limit = size / 2;
    if (faults.stallAfter) limit = std::min(limit, *faults.stallAfter);

    off_t offset = 0;
    if (faults.wrongMagic) {
      // A bare zip archive where a package is expected.
      const size_t replaced = std::min<size_t>({2, limit});
      if (!SendAll(fd(), std::string_view("PK", replaced))) return false;
      offset = static_cast<off_t>(replaced);
      log_ += ", wrong magic (fault mode)";
    }
    if (!SendFileRange(file, offset, limit)) {
      log_ += ", peer went away";
      return false;
    }

    if (faults.stallAfter && limit < size) {
      log_ += ", stalled after " + std::to_string(limit) + " bytes (fault mode)";
      Stall();
      return false;
    }
    if (faults.drop) {
      // Abortive close: the peer sees a reset, not an orderly end.
      linger hard{1, 0};
      ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      log_ += ", connection dropped after " + std::to_string(limit) + " bytes (fault mode)";
      return false;
    }
    if (faults.shortBody) {
      log_ += ", announced " + std::to_string(announced) + " bytes (fault mode)";
      return false;
    }
    return request_.keepAlive;
  }

  bool SendFileRange(int file, off_t offset, size_t end) {
    const size_t rate = config_.faults.trickleBytesPerSecond;
    // Trickle: a twentieth of the rate every 50 ms.
    const size_t piece = rate > 0 ? std::max<size_t>(1, rate / 20) : size_t{1} << 30;
    while (static_cast<size_t>(offset) < end) {
      const size_t count = std::min(piece, end - static_cast<size_t>(offset));
      size_t left = count;
      while (left > 0) {
        const ssize_t sent = ::sendfile(fd(), file, &offset, left);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;  // error, or the file shrank
        left -= static_cast<size_t>(sent);
      }
      if (rate > 0 && static_cast<size_t>(offset) < end && SleepOrStop(50)) return false;
    }
    return true;
  }

  const ServerConfig& config_;
  UpdateServer::Connection& connection_;
  int stopFd_;
  const Request& request_;
  std::string log_;
};

}  // namespace

UpdateServer::UpdateServer(ServerConfig config) : config_(std::move(config)) {
  if (::pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    stopPipe_[0] = stopPipe_[1] = -1;
  }
}

UpdateServer::~UpdateServer() {
  if (listenFd_ >= 0) ::close(listenFd_);
  for (int fd : stopPipe_) {
    if (fd >= 0) ::close(fd);
  }
}

bool UpdateServer::Listen(uint16_t port, std::string& error) {
  if (stopPipe_[0] < 0) {
    error = "cannot create the stop pipe";
    return false;
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  return true;
}

void UpdateServer::RequestStop() {
  const char byte = 1;
  // Only ever written, never read: the pipe stays readable for every waiter.
  [[maybe_unused]] ssize_t ignored = ::write(stopPipe_[1], &byte, 1);
}

void UpdateServer::Run() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    const int ready = ::poll(p, 2, 1000);
    if (ready < 0 && errno != EINTR) break;
    if (p[1].revents != 0) break;

    // Reap finished connections.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    if (ready <= 0 || (p[0].revents & POLLIN) == 0) continue;

    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A connection that sends nothing for this long is given up.
    timeval idle{300, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    connection->peer = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
    Connection& ref = *connection;
    try {
      ref.thread = std::thread([this, &ref] { Serve(ref); });
    } catch (const std::system_error&) {
      Log(ref.peer + " no thread for the connection, closed");
      ::close(fd);
      continue;
    }
    connections_.push_back(std::move(connection));
  }

  // Wake every connection (blocked reads and sends fail, waits see the pipe).
  RequestStop();
  for (auto& connection : connections_) {
    std::lock_guard<std::mutex> lock(connection->mutex);
    if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
  }
  for (auto& connection : connections_) connection->thread.join();
  connections_.clear();
}

void UpdateServer::Serve(Connection& connection) {
  RequestReader reader(connection.fd);
  for (;;) {
    Request request;
    int status = 0;
    std::string message;
    const ReadStatus result = reader.Read(request, status, message);
    if (result == ReadStatus::kClosed) break;
    if (result == ReadStatus::kBad) {
      Log(connection.peer + " " + std::to_string(status) + " " + message);
      request.keepAlive = false;
      const std::string page = HtmlPage(status, message);
      SendAll(connection.fd,
              "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                  "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
                  "\r\nConnection: close\r\n\r\n" + page);
      break;
    }
    Exchange exchange(config_, connection, stopPipe_[0], request);
    const bool keepAlive = exchange.Answer();
    Log(connection.peer + " " + Printable(request.method, 16) + " " +
        Printable(request.target, 80) + " " + exchange.logLine());
    if (!keepAlive) break;
  }
  {
    std::lock_guard<std::mutex> lock(connection.mutex);
    ::close(connection.fd);
    connection.fd = -1;
  }
  connection.done = true;
}

}  // namespace zantor::server
