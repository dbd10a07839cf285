// How the list and package replies go onto the wire, with the faults the
// server can play there: missing lengths, stalls, wrong magic, short bodies,
// trickled and dropped connections.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server_options.h"

namespace zantor::server {

// The connection a reply goes to, and the pipe that says the server stops.
struct Wire {
  int fd = -1;
  int stopFd = -1;
  bool keepAlive = true;
};

// Waits `ms` milliseconds; true when the server is stopping meanwhile.
bool SleepOrStop(int stopFd, int ms);

// Both append a note for every fault played to `log` and return false when the
// connection is to be closed afterwards.
bool SendList(const Wire& wire, const Faults& faults, const std::string& list, std::string& log);
bool SendPackage(const Wire& wire, const Faults& faults, int file, size_t size, std::string& log);

}  // namespace zantor::server
