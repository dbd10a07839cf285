#include "fault_modes.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "http_framing.h"

namespace zantor::server {

namespace {

// Sends nothing more; holds the connection until the peer goes or the server stops.
void Stall(const Wire& wire) {
  pollfd p[2] = {{wire.fd, POLLIN, 0}, {wire.stopFd, POLLIN, 0}};
  while (::poll(p, 2, -1) < 0 && errno == EINTR) {
  }
}

bool SendFileRange(const Wire& wire, size_t rate, int file, off_t offset, size_t end) {
  // Trickle: a twentieth of the rate every 50 ms.
  const size_t piece = rate > 0 ? std::max<size_t>(1, rate / 20) : size_t{1} << 30;
  while (static_cast<size_t>(offset) < end) {
    const size_t count = std::min(piece, end - static_cast<size_t>(offset));
    size_t left = count;
    while (left > 0) {
      const ssize_t sent = ::sendfile(wire.fd, file, &offset, left);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;  // error, or the file shrank
      left -= static_cast<size_t>(sent);
    }
    if (rate > 0 && static_cast<size_t>(offset) < end && SleepOrStop(wire.stopFd, 50)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool SleepOrStop(int stopFd, int ms) {
  pollfd p{stopFd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

bool SendList(const Wire& wire, const Faults& faults, const std::string& list, std::string& log) {
  const bool chunked = faults.noLength;
  if (chunked) log += ", chunked (fault mode)";
  std::string out = ResponseHead(
      200, "text/plain", chunked ? std::nullopt : std::optional(list.size()), wire.keepAlive);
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
    log += ", stalled after " + std::to_string(*faults.stallListAfter) + " bytes (fault mode)";
    if (SendAll(wire.fd, out)) Stall(wire);
    return false;
  }
  out += payload;
  if (chunked) out += "0\r\n\r\n";
  return SendAll(wire.fd, out) && wire.keepAlive;
}

bool SendPackage(const Wire& wire, const Faults& faults, int file, size_t size, std::string& log) {
  const size_t announced = faults.shortBody ? size + 1000 : size;
  if (!SendAll(wire.fd, ResponseHead(200, "application/octet-stream", announced, wire.keepAlive))) {
    return false;
  }

  size_t limit = size;
  if (faults.drop) limit = size / 2;
  if (faults.stallAfter) limit = std::min(limit, *faults.stallAfter);

  off_t offset = 0;
  if (faults.wrongMagic) {
    // A bare zip archive where a package is expected.
    const size_t replaced = std::min<size_t>({2, limit});
    if (!SendAll(wire.fd, std::string_view("PK", replaced))) return false;
    offset = static_cast<off_t>(replaced);
    log += ", wrong magic (fault mode)";
  }
  if (!SendFileRange(wire, faults.trickleBytesPerSecond, file, offset, limit)) {
    log += ", peer went away";
    return false;
  }

  if (faults.stallAfter && limit < size) {
    log += ", stalled after " + std::to_string(limit) + " bytes (fault mode)";
    Stall(wire);
    return false;
  }
  if (faults.drop) {
    // Abortive close: the peer sees a reset, not an orderly end.
    linger hard{1, 0};
    ::setsockopt(wire.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    log += ", connection dropped after " + std::to_string(limit) + " bytes (fault mode)";
    return false;
  }
  if (faults.shortBody) {
    log += ", announced " + std::to_string(announced) + " bytes (fault mode)";
    return false;
  }
  return wire.keepAlive;
}

}  // namespace zantor::server
