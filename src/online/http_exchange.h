// One request/reply of the update protocol over a libcurl easy handle: a GET
// that carries a body, on a connection kept alive between requests.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zantor::online_detail {

// libcurl's receive buffer; large reads keep loopback transfers fast.
inline constexpr long kReceiveBufferSize = 512 * 1024;

struct HttpReply {
  bool headersSeen = false;  // a final status line and its header block arrived
  long status = 0;
  bool hasLength = false;      // a Content-Length header was present
  uint64_t contentLength = 0;  // its decimal value (no digits: 0)
  uint64_t bodyBytes = 0;      // body bytes handed to onData
  std::string contentRange;    // the Content-Range header's value, if any
};

// A Content-Range value: "bytes FIRST-LAST/TOTAL", "bytes FIRST-LAST/*" or,
// on a 416, "bytes */TOTAL".
struct ContentRange {
  bool unsatisfied = false;  // "*/TOTAL": no range, only the total
  uint64_t first = 0;
  uint64_t last = 0;
  std::optional<uint64_t> total;
};

// Strict: anything but the three forms above, or LAST < FIRST, gives nothing.
std::optional<ContentRange> ParseContentRange(std::string_view value);

struct HttpRequest {
  std::string url;
  std::string_view body;
  std::optional<uint64_t> rangeFrom;  // asks for "Range: bytes=N-"
  std::chrono::seconds stallTime{100};
  const std::atomic<bool>* cancel = nullptr;  // checked by the transfer callbacks
  // Called once when the header block has ended; false aborts the transfer.
  std::function<bool(const HttpReply&)> onHeaders;
  // Called per received piece of the body; false aborts the transfer.
  std::function<bool(const char* data, size_t size)> onData;
};

// Sets up `curl` for the protocol (user agent "http-get-demo", "Accept: */*",
// no Content-Type or Expect, proxies from the environment) and performs the
// request. Returns curl's result; `reply` tells how far the reply got.
CURLcode PerformExchange(CURL* curl, const HttpRequest& request, HttpReply& reply);

// Decimal text to integer as the protocol's Content-Length is read: leading
// blanks skipped, digits taken until the first non-digit, no digits give 0.
uint64_t ParseDecimalPrefix(std::string_view text);

// Once per process, before any thread uses libcurl.
void InitCurlOnce();

}  // namespace zantor::online_detail
