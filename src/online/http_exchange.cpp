#include "online/http_exchange.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/codepage.h"

namespace zantor::online_detail {
namespace {

struct CallbackContext {
  const HttpRequest* request;
  HttpReply* reply;
  bool headersDelivered = false;
  bool aborted = false;
};

bool Cancelled(const CallbackContext& context) {
  return context.request->cancel && context.request->cancel->load();
}

// Reached from the blank line that ends the headers, from body data and from PerformExchange after
// the transfer. The flag is set before onHeaders is called, so the first to arrive makes the call
// and later ones just return true.
bool DeliverHeaders(CallbackContext& context) {
  if (context.headersDelivered) return true;
  context.headersDelivered = true;
  context.reply->headersSeen = true;
  if (context.request->onHeaders && !context.request->onHeaders(*context.reply)) {
    context.aborted = true;
    return false;
  }
  return true;
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& context = *static_cast<CallbackContext*>(user);
  const size_t length = size * count;
  // Returning 0 for a non-empty line makes libcurl end the transfer with CURLE_WRITE_ERROR.
  if (Cancelled(context)) return 0;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  HttpReply& reply = *context.reply;
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new response (after an interim 1xx one, or a redirect) starts afresh.
    const size_t space = line.find(' ');
    // For "HTTP/1.1 404 Not Found" the number after the first space gives 404 and the text after
    // the second gives "Not Found"; without a second space the reason stays empty.
    reply.status = space == std::string_view::npos
                       ? 0
                       : static_cast<long>(ParseDecimalPrefix(line.substr(space + 1)));
    const size_t reason = space == std::string_view::npos ? space : line.find(' ', space + 1);
    reply.reason =
        reason == std::string_view::npos ? std::string() : std::string(line.substr(reason + 1));
    // A length or range from an interim response must not be taken for that of the final one; the
    // byte count restarts as well.
    reply.hasLength = false;
    reply.contentLength = 0;
    reply.contentRange.clear();
    reply.headerBytes = length;
    return length;
  }
  reply.headerBytes += length;
  if (reply.headerBytes > kMaxHeaderBytes) {
    reply.headersTooLong = true;
    return 0;
  }
  if (line.empty()) {
    // A 1xx response ends with a blank line too, but the final one is still to come, so its
    // headers are not handed on.
    if (reply.status >= 200 && !DeliverHeaders(context)) return 0;
    return length;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos && EqualsNoCase(line.substr(0, colon), "content-length")) {
    reply.hasLength = true;
    reply.contentLength = ParseDecimalPrefix(line.substr(colon + 1));
  } else if (colon != std::string_view::npos &&
             EqualsNoCase(line.substr(0, colon), "content-range")) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    reply.contentRange = std::string(value);
  }
  return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& context = *static_cast<CallbackContext*>(user);
  const size_t length = size * count;
  if (Cancelled(context)) return 0;
  if (!DeliverHeaders(context)) return 0;
  if (length == 0) return 0;
  context.reply->bodyBytes += length;
  if (context.request->onData && !context.request->onData(data, length)) {
    context.aborted = true;
    return 0;
  }
  return length;
}

// Covers the stretches in which no header or body data arrives and the other callbacks cannot
// notice the cancel flag. A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK.
int OnTransferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return Cancelled(*static_cast<CallbackContext*>(user)) ? 1 : 0;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

namespace {

// All of `text` as a decimal number, no sign, no blanks.
bool ParseWholeDecimal(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the next line cannot wrap: after 1844674407370955161 a digit
    // of 5 just fits UINT64_MAX, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

}  // namespace

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() < kUnit.size() || !EqualsNoCase(value.substr(0, kUnit.size()), kUnit)) {
    return std::nullopt;
  }
  value.remove_prefix(kUnit.size());
  const size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view span = value.substr(0, slash);
  const std::string_view total = value.substr(slash + 1);
  ContentRange range;
  if (total != "*") {
    uint64_t number = 0;
    if (!ParseWholeDecimal(total, number)) return std::nullopt;
    range.total = number;
  }
  if (span == "*") {
    if (!range.total) return std::nullopt;
    range.unsatisfied = true;
    return range;
  }
  const size_t dash = span.find('-');
  if (dash == std::string_view::npos || !ParseWholeDecimal(span.substr(0, dash), range.first) ||
      !ParseWholeDecimal(span.substr(dash + 1), range.last) || range.last < range.first ||
      (range.total && range.last >= *range.total)) {
    return std::nullopt;
  }
  return range;
}

namespace {

// "http://user:pw@host:port/path" -> "host:port" (libcurl's default port 1080).
std::string ProxyAddress(std::string_view url) {
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  url = url.substr(0, url.find('/'));
  // What stands before the last '@' is user and password; cutting it keeps them out of the
  // messages built from this address.
  if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  std::string address(url);
  if (address.empty()) return address;
  const size_t close = address.rfind(']');
  const size_t colon = address.rfind(':');
  // Colons inside the brackets of an IPv6 address do not start a port: "[::1]" becomes
  // "[::1]:1080", while "[::1]:3128" stays as it is.
  if (colon == std::string::npos || (close != std::string::npos && colon < close)) {
    address += ":1080";
  }
  return address;
}

// libcurl's no_proxy rule: "*", or a list of host names and domains, each
// matching the host itself or, as a domain, any name ending in "." + it.
bool ExemptFromProxy(const std::string& host, std::string_view list) {
  while (!list.empty()) {
    const size_t end = list.find_first_of(", ");
    std::string_view entry = list.substr(0, end);
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.remove_prefix(1);
    if (EqualsNoCase(host, entry)) return true;
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        EqualsNoCase(std::string_view(host).substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

// A variable set to an empty string counts as unset; a null `upper` means that no second name is
// tried.
const char* Environment(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  if ((!value || !*value) && upper) value = std::getenv(upper);
  return value && *value ? value : nullptr;
}

}  // namespace

Route RouteTo(const std::string& host, uint16_t port, bool tls) {
  Route route;
  route.server = host + ":" + std::to_string(port);
  // libcurl takes only the lower-case http_proxy for http URLs.
  const char* proxy =
      tls ? Environment("https_proxy", "HTTPS_PROXY") : Environment("http_proxy", nullptr);
  if (!proxy) proxy = Environment("all_proxy", "ALL_PROXY");
  if (!proxy) return route;
  const char* exempt = Environment("no_proxy", "NO_PROXY");
  if (exempt && ExemptFromProxy(host, exempt)) return route;
  route.proxy = ProxyAddress(proxy);
  return route;
}

namespace {

// The server, or the proxy that stands for it.
Reason Who(const Route& route) {
  if (route.proxy.empty()) return Reason{reason_text::kServer, {route.server}};
  return Reason{reason_text::kProxy, {route.proxy}};
}

// The server, and the proxy on the way.
Reason Where(const Route& route) {
  if (route.proxy.empty()) return Reason{reason_text::kServer, {route.server}};
  return Reason{reason_text::kServerViaProxy, {route.server, route.proxy}};
}

// The connection is "%1" of every form; literal words follow it.
Reason About(unsigned id, Reason who, std::vector<std::string> after = {}) {
  // args stays empty, so the parts are numbered from "%1": kAnswered with a server and "404 Not
  // Found" reads "the server host:80 answered 404 Not Found".
  Reason reason{id, {}, {std::move(who)}, {}};
  for (std::string& word : after) reason.parts.push_back(Literal(std::move(word)));
  return reason;
}

// libcurl's detailed words when it gave them, else those of the code.
std::string CurlWords(CURLcode result, const HttpReply& reply) {
  if (!reply.errorText.empty()) return reply.errorText;
  return curl_easy_strerror(result);
}

}  // namespace

Reason DescribeStatus(const Route& route, const HttpReply& reply) {
  std::string status = std::to_string(reply.status);
  if (!reply.reason.empty()) status += " " + reply.reason;
  // 411 means Length Required. The requests here are GETs with a body, so with a proxy on the way
  // the text says what the proxy has to allow.
  const unsigned id = !route.proxy.empty() && reply.status == 411 ? reason_text::kProxyNeedsBodies
                                                                  : reason_text::kAnswered;
  return About(id, Who(route), {status});
}

Reason DescribeFailure(const Route& route, CURLcode result, const HttpReply& reply,
                       std::chrono::milliseconds deadline) {
  if (reply.headersTooLong) {
    return Literal("the server's headers are too long (" + English(Where(route)) + ")");
  }
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
      return About(reason_text::kCannotReach, Reason{reason_text::kProxy, {route.proxy}});
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return About(reason_text::kCannotReach, Who(route));
    case CURLE_OPERATION_TIMEDOUT: {
      if (!reply.connected) return About(reason_text::kCannotReachInTime, Who(route));
      if (deadline.count() <= 0) return About(reason_text::kSilent, Where(route));
      char figure[32];
      std::snprintf(figure, sizeof figure, "%g", std::chrono::duration<double>(deadline).count());
      return About(reason_text::kNoCompleteReply, Where(route), {figure});
    }
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return About(reason_text::kReplyCut, Where(route));
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return About(reason_text::kNotHttp, Where(route));
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return About(reason_text::kCertificate, Reason{reason_text::kServer, {route.server}},
                   {CurlWords(result, reply)});
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return About(reason_text::kTls, Reason{reason_text::kServer, {route.server}},
                   {CurlWords(result, reply)});
    default:
      return About(reason_text::kExchangeFailed, Where(route), {CurlWords(result, reply)});
  }
}

// Unlike ParseWholeDecimal, this skips leading blanks, stops at the first non-digit and saturates:
// " 42 OK" gives 42, text without digits gives 0, and a number too large gives UINT64_MAX.
uint64_t ParseDecimalPrefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

// Threads that arrive during the first call wait for it, so none goes on with the global setup
// half done.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLcode PerformExchange(CURL* curl, const HttpRequest& request, HttpReply& reply) {
  reply = HttpReply{};
  CallbackContext context{&request, &reply};
  HeaderList headers;
  std::string range;
  if (request.rangeFrom) range = "Range: bytes=" + std::to_string(*request.rangeFrom) + "-";
  for (const char* header :
       {"Accept: */*", "Content-Type:", "Expect:", "Cache-Control: no-cache, no-store",
        "Pragma: no-cache", range.c_str()}) {
    if (*header == '\0') continue;
    curl_slist* grown = curl_slist_append(headers.list, header);
    if (!grown) return CURLE_OUT_OF_MEMORY;
    headers.list = grown;
  }
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "http-get-demo");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stallTime.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline.count()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &context);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &context);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnTransferInfo);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &context);
  // TLS: the certificate chain and the host name are checked, always.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.caFile.empty()) {
    // That file instead of the system's store. (A null CAINFO would not
    // bring the store back, so a handle keeps one choice for its lifetime.)
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  char errorBuffer[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  CURLcode result = curl_easy_perform(curl);
  if (result != CURLE_OK) {
    reply.errorText = errorBuffer;
    while (!reply.errorText.empty() &&
           (reply.errorText.back() == '\n' || reply.errorText.back() == '.')) {
      reply.errorText.pop_back();
    }
  }
  const char* address = nullptr;
  reply.connected =
      curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &address) == CURLE_OK && address && *address;
  // An empty body never reaches the write callback; the headers still count.
  if (result == CURLE_OK && !context.aborted && reply.status >= 200) {
    if (!DeliverHeaders(context)) result = CURLE_WRITE_ERROR;
  }
  // Nothing of this exchange may be used by the next one on the handle.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  return result;
}

}  // namespace zantor::online_detail
