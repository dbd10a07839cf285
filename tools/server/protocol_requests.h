// The update protocol's three requests, told apart by the body's first byte:
// '0' login, '1' the software list, '2' a package download.
#pragma once

#include <string>
#include <utility>

#include "fault_modes.h"
#include "http_framing.h"
#include "update_server.h"

namespace zantor::server {

// One request's answer on one connection, with the faults applied.
class Exchange {
 public:
  // `loggedIn` lives as long as the connection and is set by a login.
  // `logPrefix` starts the request's line in the server's log.
  Exchange(const ServerConfig& config, const Wire& wire, bool& loggedIn, const Request& request,
           std::string logPrefix)
      : config_(config),
        wire_(wire),
        loggedIn_(loggedIn),
        request_(request),
        logPrefix_(std::move(logPrefix)) {}

  // False when the connection is to be closed afterwards. The request's
  // line is in the server's log once it returns.
  bool Answer();

 private:
  bool Respond();
  bool Reply(int status, std::string_view contentType, std::string_view body);
  bool Error(int status, const std::string& logText, std::string_view pageText);
  // A reply with the status a fault mode asks for.
  bool FaultStatus(int status, const std::string& what);
  bool NeedsLogin() const { return config_.requireLogin && !loggedIn_; }

  bool Login();
  bool List();
  bool Download();
  // Writes the log line now. A reply sent whole at once is logged before
  // it goes out, so whoever has read the reply finds it in the log.
  void LogNow();

  const ServerConfig& config_;
  Wire wire_;
  bool& loggedIn_;
  const Request& request_;
  const std::string logPrefix_;
  std::string log_;
  bool logged_ = false;
};

}  // namespace zantor::server
