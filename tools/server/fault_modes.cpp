#include "fault_modes.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "http_framing.h"

namespace zantor::server {

namespace {

constexpr size_t kHugeLength = 1'000'000'000'000'000;  // 10^15

// Sends nothing more; holds the connection until the peer goes or the server stops.
void Stall(const Wire& wire) {
  // POLLIN fires for a closed peer and also for new bytes from it, so either ends the wait.
  pollfd p[2] = {{wire.fd, POLLIN, 0}, {wire.stopFd, POLLIN, 0}};
  while (::poll(p, 2, -1) < 0 && errno == EINTR) {
  }
}

// Waits (10 s at most, or until the server stops) until the peer has taken
// every byte sent: an abortive close throws away what is still queued, and
// how much that is would depend on how busy the machine is.
void Drain(const Wire& wire) {
  pollfd stop{wire.stopFd, POLLIN, 0};
  for (int waited = 0; waited < 1000; ++waited) {
    int queued = 0;
    if (::ioctl(wire.fd, SIOCOUTQ, &queued) != 0 || queued == 0) return;
    if (::poll(&stop, 1, 10) > 0) return;
  }
}

// Sends [offset, end) of `file`; `offset` tells how far it got.
bool SendFileRange(const Wire& wire, size_t rate, int file, off_t& offset, size_t end) {
  // Trickle: a twentieth of the rate every 50 ms.
  const size_t piece = rate > 0 ? std::max<size_t>(1, rate / 20) : size_t{1} << 30;
  // A rate of 1000 sends 50 bytes at a time; a rate below 20 would divide to zero, hence at least
  // one byte. Without a rate the piece is 1 GiB.
  while (static_cast<size_t>(offset) < end) {
    const size_t count = std::min(piece, end - static_cast<size_t>(offset));
    size_t left = count;
    while (left > 0) {
      // sendfile moves offset on by what it sent, so the caller knows the progress even after a
      // failure.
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
  // An interrupted poll returns -1 and counts as not stopping, so a signal can cut the wait short.
  return ::poll(&p, 1, ms) > 0;
}

bool SendList(const Wire& wire, const Faults& faults, const std::string& list, std::string& log) {
  const bool chunked = faults.noLength;
  if (chunked) log += ", chunked (fault mode)";
  std::optional<size_t> length = list.size();
  if (chunked) length.reset();
  if (faults.hugeList) length = kHugeLength;
  if (faults.cutList) length = list.size() + 1000;
  std::string extra;
  if (faults.longHeaders) {
    for (int i = 0; extra.size() < size_t{100} * 1024; ++i) {
      extra += "X-Filler-" + std::to_string(i) + ": " + std::string(200, 'x') + "\r\n";
    }
    log += ", long headers (fault mode)";
  }
  std::string out = ResponseHead(200, "text/plain", length, wire.keepAlive, extra);
  if (faults.hugeList || faults.cutList) {
    log += ", announced " + std::to_string(*length) + " bytes (fault mode)";
    SendAll(wire.fd, out + list);
    return false;
  }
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

bool SendPackage(const Wire& wire, const Faults& faults, PackageReply& reply, std::string& log) {
  if (faults.tinyDownload) {
    // A whole 200 that is only the start of a package.
    std::string start(10, '\0');
    const ssize_t got = ::pread(reply.file, start.data(), start.size(), 0);
    start.resize(got > 0 ? static_cast<size_t>(got) : 0);
    reply.partial = false;
    reply.sent = start.size();
    log += ", only " + std::to_string(start.size()) + " bytes (fault mode)";
    return SendAll(wire.fd,
                   ResponseHead(200, "application/octet-stream", start.size(), wire.keepAlive) +
                       start) &&
           wire.keepAlive;
  }
  const size_t length = reply.end - reply.first;
  size_t announced = faults.shortBody ? length + 1000 : length;
  if (faults.hugeLength) {
    announced = kHugeLength;
    log += ", announced " + std::to_string(announced) + " bytes (fault mode)";
  }
  std::string range;
  if (reply.partial) {
    range = "Content-Range: bytes " + std::to_string(reply.first) + "-" +
            std::to_string(reply.end - 1) + "/" + std::to_string(reply.size) + "\r\n";
  }
  reply.sent = 0;
  if (!SendAll(wire.fd, ResponseHead(reply.partial ? 206 : 200, "application/octet-stream",
                                     announced, wire.keepAlive, range))) {
    return false;
  }

  // Where in the file the reply stops short, if a fault says so.
  std::optional<size_t> cut;
  if (faults.drop) cut = reply.size / 2;
  if (faults.stallAfter) cut = std::min(cut.value_or(SIZE_MAX), *faults.stallAfter);
  const bool cutShort = cut && reply.first < *cut && *cut < reply.end;
  const size_t limit = cutShort ? *cut : reply.end;

  off_t offset = static_cast<off_t>(reply.first);
  if (faults.wrongMagic && reply.first == 0) {
    // A bare zip archive where a package is expected.
    const size_t replaced = std::min<size_t>({2, limit});
    if (!SendAll(wire.fd, std::string_view("PK", replaced))) return false;
    offset = static_cast<off_t>(replaced);
    reply.sent = replaced;
    log += ", wrong magic (fault mode)";
  }
  const size_t from = static_cast<size_t>(offset);
  bool complete = true;
  if (faults.flipByte && from <= *faults.flipByte && *faults.flipByte < limit) {
    // A line that damages one byte on the way: the length still matches.
    complete =
        SendFileRange(wire, faults.trickleBytesPerSecond, reply.file, offset, *faults.flipByte);
    char byte = 0;
    complete = complete && ::pread(reply.file, &byte, 1, offset) == 1;
    byte = static_cast<char>(byte ^ 0x01);
    complete = complete && SendAll(wire.fd, std::string_view(&byte, 1));
    if (complete) {
      ++offset;
      log += ", flipped a bit at offset " + std::to_string(*faults.flipByte) + " (fault mode)";
    }
  }
  complete =
      complete && SendFileRange(wire, faults.trickleBytesPerSecond, reply.file, offset, limit);
  reply.sent += static_cast<size_t>(offset) - from;
  if (!complete) {
    log += ", peer went away";
    return false;
  }

  if (cutShort && faults.stallAfter && limit == *faults.stallAfter) {
    log += ", stalled at offset " + std::to_string(limit) + " (fault mode)";
    Stall(wire);
    return false;
  }
  if (cutShort) {
    // Abortive close: the peer sees a reset, not an orderly end, after every
    // byte up to the cut.
    Drain(wire);
    linger hard{1, 0};
    ::setsockopt(wire.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    log += ", connection dropped at offset " + std::to_string(limit) + " (fault mode)";
    return false;
  }
  if (faults.shortBody) {
    log += ", announced " + std::to_string(announced) + " bytes (fault mode)";
    return false;
  }
  if (faults.hugeLength) return false;
  return wire.keepAlive;
}

}  // namespace zantor::server
