// The update protocol's three requests, told apart by the body's first byte:
// '0' login, '1' the software list, '2' a package download.
#pragma once

#include <string>

#include "fault_modes.h"
#include "http_framing.h"
#include "update_server.h"

namespace zantor::server {

// One request's answer on one connection, with the faults applied.
class Exchange {
 public:
  // `loggedIn` lives as long as the connection and is set by a login.
  Exchange(const ServerConfig& config, const Wire& wire, bool& loggedIn, const Request& request)
      : config_(config), wire_(wire), loggedIn_(loggedIn), request_(request) {}

  // False when the connection is to be closed afterwards.
  bool Answer();

  // What happened, for the server's log.
  const std::string& logLine() const { return log_; }

 private:
  bool Reply(int status, std::string_view contentType, std::string_view body);
  bool Error(int status, const std::string& logText, std::string_view pageText);
  // A reply with the status a fault mode asks for.
  bool FaultStatus(int status, const std::string& what);
  bool NeedsLogin() const { return config_.requireLogin && !loggedIn_; }

  bool Login();
  bool List();
  bool Download();

  const ServerConfig& config_;
  Wire wire_;
  bool& loggedIn_;
  const Request& request_;
  std::string log_;
};

}  // namespace zantor::server
