// A small HTTP/1.1 server that speaks the update protocol: it listens on the
// loopback, serves each connection on its own thread (keep-alive) and stops
// every connection on request. Framing, requests and faults live beside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server_options.h"

namespace zantor::server {

struct ServerConfig {
  std::filesystem::path packages;
  std::vector<Account> accounts;
  Faults faults;
  int codePage = 1252;
  // List and downloads only on a connection that has logged in.
  bool requireLogin = false;
};

class UpdateServer {
 public:
  explicit UpdateServer(ServerConfig config);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Binds `address`:`port` (an IPv4 address; port 0 picks a free one).
  // False with `error` set.
  bool Listen(const std::string& address, uint16_t port, std::string& error);
  uint16_t port() const { return port_; }

  // Serves until RequestStop; then ends every connection and joins its thread.
  void Run();

  // Wakes Run and every waiting connection. Async-signal-safe.
  void RequestStop();
  // The descriptor RequestStop writes to, for a signal handler.
  int stopWriteFd() const { return stopPipe_[1]; }

  struct Connection;

 private:
  void Serve(Connection& connection);

  ServerConfig config_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::list<std::unique_ptr<Connection>> connections_;  // touched by Run only
  // Requests are numbered as they arrive: each is logged once answered, so
  // two connections' lines may come in the other order.
  std::atomic<uint64_t> requests_{0};
};

}  // namespace zantor::server
