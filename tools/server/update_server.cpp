#include "update_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "http_framing.h"
#include "protocol_requests.h"

namespace zantor::server {

// State shared by Run and one Serve thread. The mutex guards closing fd against Run's shutdown,
// while done is atomic because Run polls it without the lock.
struct UpdateServer::Connection {
  std::mutex mutex;
  int fd = -1;  // closed by the connection thread; -1 afterwards
  std::string peer;
  std::thread thread;
  std::atomic<bool> done{false};
  bool loggedIn = false;
};

UpdateServer::UpdateServer(ServerConfig config) : config_(std::move(config)) {
  // Non-blocking, so a write to a full pipe fails at once instead of stalling RequestStop.
  if (::pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    stopPipe_[0] = stopPipe_[1] = -1;
  }
}

// Joins no threads: Run does that before it returns, so the object must outlive Run.
UpdateServer::~UpdateServer() {
  if (listenFd_ >= 0) ::close(listenFd_);
  for (int fd : stopPipe_) {
    if (fd >= 0) ::close(fd);
  }
}

bool UpdateServer::Listen(const std::string& host, uint16_t port, std::string& error) {
  if (stopPipe_[0] < 0) {
    error = "cannot create the stop pipe";
    return false;
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    error = std::string("socket: ") + std::generic_category().message(errno);
    return false;
  }
  const int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    error = "not an IPv4 address: " + host;
    return false;
  }
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    error = "cannot listen on " + host + ":" + std::to_string(port) + ": " +
            std::generic_category().message(errno);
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
    // The one-second timeout lets finished threads be reaped even when no client arrives. After
    // EINTR both revents are still the zeros set above, so the loop just goes round.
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
    // Stays valid after the move into connections_, because only the unique_ptr moves and the
    // object stays put on the heap.
    Connection& ref = *connection;
    try {
      ref.thread = std::thread([this, &ref] { Serve(ref); });
    } catch (const std::system_error&) {
      // Serve never ran, so nobody else will close this descriptor.
      Log(ref.peer + " no thread for the connection, closed");
      ::close(fd);
      continue;
    }
    connections_.push_back(std::move(connection));
  }

  // Wake every connection (blocked reads and sends fail, waits see the pipe).
  RequestStop();
  for (auto& connection : connections_) {
    // Without the lock, Serve could close fd between the check and the shutdown, and a reused
    // number would hit an unrelated descriptor.
    std::lock_guard<std::mutex> lock(connection->mutex);
    if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
  }
  // Joining starts only after every socket is shut down, so the threads wind down side by side.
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
    const uint64_t number = ++requests_;
    const Wire wire{connection.fd, stopPipe_[0], request.keepAlive};
    Exchange exchange(config_, wire, connection.loggedIn, request,
                      "#" + std::to_string(number) + " " + connection.peer + " " +
                          Printable(request.method, 16) + " " + Printable(request.target, 80));
    const bool keepAlive = exchange.Answer();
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
