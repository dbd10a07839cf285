#include "online/http_exchange.h"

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
  if (Cancelled(context)) return 0;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  HttpReply& reply = *context.reply;
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new response (after an interim 1xx one, or a redirect) starts afresh.
    const size_t space = line.find(' ');
    reply.status = space == std::string_view::npos
                       ? 0
                       : static_cast<long>(ParseDecimalPrefix(line.substr(space + 1)));
    reply.hasLength = false;
    reply.contentLength = 0;
    reply.contentRange.clear();
    return length;
  }
  if (line.empty()) {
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
  for (const char* header : {"Accept: */*", "Content-Type:", "Expect:", range.c_str()}) {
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
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &context);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &context);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnTransferInfo);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &context);
  CURLcode result = curl_easy_perform(curl);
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
  return result;
}

}  // namespace zantor::online_detail
