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

// What one download reply carries: bytes [first, end) of a package file of
// `size` bytes, as a 200 (the whole file) or a 206 with its Content-Range.
struct PackageReply {
  int file = -1;
  size_t size = 0;
  size_t first = 0;
  size_t end = 0;
  bool partial = false;
  size_t sent = 0;  // body bytes sent, set by SendPackage
};

// Both append a note for every fault played to `log` and return false when the
// connection is to be closed afterwards. The package faults count in file
// offsets: a reply that starts at or after the offset where a stall or a drop
// happens is served whole.
bool SendList(const Wire& wire, const Faults& faults, const std::string& list, std::string& log);
bool SendPackage(const Wire& wire, const Faults& faults, PackageReply& reply, std::string& log);

}  // namespace zantor::server
