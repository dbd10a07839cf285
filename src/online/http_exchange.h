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

#include "online/failure_reason.h"

namespace zantor::online_detail {

// libcurl's receive buffer; large reads keep loopback transfers fast.
inline constexpr long kReceiveBufferSize = 512L * 1024;

struct HttpReply {
  bool headersSeen = false;  // a final status line and its header block arrived
  long status = 0;
  bool hasLength = false;       // a Content-Length header was present
  uint64_t contentLength = 0;   // its decimal value (no digits: 0)
  uint64_t bodyBytes = 0;       // body bytes handed to onData
  std::string contentRange;     // the Content-Range header's value, if any
  std::string reason;           // the status line's reason phrase
  uint64_t headerBytes = 0;     // size of the final reply's header block so far
  bool headersTooLong = false;  // the header block passed kMaxHeaderBytes: aborted
  bool connected = false;       // a connection to the server or proxy was made
  std::string errorText;        // libcurl's own words on a failure ("SSL certificate problem: ...")
};

// No reply of the protocol needs more; a longer header block is refused.
inline constexpr uint64_t kMaxHeaderBytes = uint64_t{64} * 1024;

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
  // For an https URL: the CA file the certificate is checked against (empty:
  // the system's store). The peer and the host name are always verified.
  std::string caFile;
  std::chrono::seconds stallTime{100};
  std::chrono::milliseconds connectTimeout{15000};
  std::chrono::milliseconds deadline{0};      // for the whole exchange; 0: none
  const std::atomic<bool>* cancel = nullptr;  // checked by the transfer callbacks
  // Called once when the header block has ended; false aborts the transfer.
  std::function<bool(const HttpReply&)> onHeaders;
  // Called per received piece of the body; false aborts the transfer.
  std::function<bool(const char* data, size_t size)> onData;
};

// Sets up `curl` for the protocol (user agent "http-get-demo", "Accept: */*",
// no Content-Type or Expect, proxies from the environment) and performs the
// request. Every request says it must not be answered from a cache nor kept
// in one ("Cache-Control: no-cache, no-store", "Pragma: no-cache"): all
// exchanges are GETs of the same resource, told apart only by their bodies,
// so a caching proxy would otherwise hand one reply for another. Returns
// curl's result; `reply` tells how far the reply got.
CURLcode PerformExchange(CURL* curl, const HttpRequest& request, HttpReply& reply);

// Where an exchange goes: the server, and the proxy that the environment
// names for it (http_proxy, or https_proxy for TLS, else all_proxy, unless
// no_proxy exempts the host), as libcurl picks it.
struct Route {
  std::string server;  // "host:port"
  std::string proxy;   // "host:port"; empty without a proxy
};
Route RouteTo(const std::string& host, uint16_t port, bool tls = false);

// What a reply with a status other than the expected says, naming who gave
// it: "the server 127.0.0.1:80 answered 404 Not Found", or for a proxy
// "the proxy 127.0.0.1:3128 answered 411 Length Required; it must let GET
// requests carry a body".
Reason DescribeStatus(const Route& route, const HttpReply& reply);
// Why an exchange failed, naming the connection: cannot reach it, no reply in
// time, the reply was cut, the headers are too long, its certificate is not
// accepted (in libcurl's words, which name the problem).
Reason DescribeFailure(const Route& route, CURLcode result, const HttpReply& reply,
                       std::chrono::milliseconds deadline);

// Decimal text to integer as the protocol's Content-Length is read: leading
// blanks skipped, digits taken until the first non-digit, no digits give 0.
uint64_t ParseDecimalPrefix(std::string_view text);

// Once per process, before any thread uses libcurl.
void InitCurlOnce();

}  // namespace zantor::online_detail
