#include "http_framing.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

#include "platform/codepage.h"

namespace zantor::server {

namespace {

constexpr size_t kMaxHeaderBytes = size_t{64} * 1024;
constexpr size_t kMaxBodyBytes = size_t{1024} * 1024;

std::mutex logMutex;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Sets both outputs and returns kBad, so that a failing parse step is a single return statement.
ReadStatus Bad(int code, const char* text, int& status, std::string& message) {
  status = code;
  message = text;
  return ReadStatus::kBad;
}

}  // namespace

ReadStatus RequestReader::Read(Request& request, int& status, std::string& message) {
  request = Request();
  size_t headerEnd;
  for (;;) {
    // Empty lines before a request line are allowed.
    while (buffer_.starts_with("\r\n")) buffer_.erase(0, 2);
    headerEnd = buffer_.find("\r\n\r\n");
    if (headerEnd != std::string::npos) break;
    // Tested before reading more, so a header that never ends cannot grow buffer_ beyond the limit
    // by more than one Fill.
    if (buffer_.size() > kMaxHeaderBytes) return Bad(431, "header too large", status, message);
    if (!Fill()) {
      // An end with nothing buffered is a close between requests; with bytes left over, a request
      // was cut off.
      if (buffer_.empty()) return ReadStatus::kClosed;
      return Bad(400, "incomplete request", status, message);
    }
  }
  // The last Fill can complete a header that is already too long: with 60000 bytes buffered, 16384
  // more may put the end at 70000, above 65536.
  if (headerEnd > kMaxHeaderBytes) return Bad(431, "header too large", status, message);
  const std::string head = buffer_.substr(0, headerEnd);
  buffer_.erase(0, headerEnd + 4);

  size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = std::string_view(head).substr(0, lineEnd);
  const size_t space1 = requestLine.find(' ');
  // Searching from the back leaves inner spaces in the target: "GET /a b HTTP/1.1" gives "/a b".
  // With a single space both searches meet, and the line is refused.
  const size_t space2 = requestLine.rfind(' ');
  if (space1 == std::string_view::npos || space1 == space2) {
    return Bad(400, "malformed request line", status, message);
  }
  request.method = std::string(requestLine.substr(0, space1));
  request.target = std::string(requestLine.substr(space1 + 1, space2 - space1 - 1));
  const std::string_view version = requestLine.substr(space2 + 1);
  // This is only the default for HTTP/1.0; a Connection header below can turn it round.
  if (version == "HTTP/1.0") {
    request.keepAlive = false;
  } else if (version != "HTTP/1.1") {
    return Bad(400, "unsupported HTTP version", status, message);
  }

  std::optional<size_t> contentLength;
  bool chunked = false;
  bool expectContinue = false;
  // Without header lines the position starts at the end, and the loop is skipped.
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    const std::string_view line = std::string_view(head).substr(pos, end - pos);
    pos = end + 2;
    const size_t colon = line.find(':');
    // A leading space or tab would mean a folded continuation of the line before, which is
    // refused.
    if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') {
      return Bad(400, "malformed header", status, message);
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1));
    if (EqualsNoCase(name, "Content-Length")) {
      size_t length = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // from_chars stops at the first character that is no digit, so the pointer test is what
      // refuses "12x". A repeated header passes only with the same number, since two lengths would
      // leave the end of the body unclear.
      if (value.empty() || ec != std::errc() || ptr != value.data() + value.size() ||
          (contentLength && *contentLength != length)) {
        return Bad(400, "malformed Content-Length", status, message);
      }
      contentLength = length;
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
      if (!EqualsNoCase(value, "chunked")) {
        return Bad(501, "unsupported transfer encoding", status, message);
      }
      chunked = true;
    } else if (EqualsNoCase(name, "Connection")) {
      if (EqualsNoCase(value, "close")) request.keepAlive = false;
      if (EqualsNoCase(value, "keep-alive")) request.keepAlive = true;
    } else if (EqualsNoCase(name, "Range")) {
      request.range = std::string(value);
    } else if (EqualsNoCase(name, "Expect")) {
      expectContinue = EqualsNoCase(value, "100-continue");
    }
  }

  // A client that sent this header may hold its body back until the interim reply arrives, so it
  // must go out before the body is read.
  if (expectContinue && (chunked || contentLength.value_or(0) > 0)) {
    if (!SendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) return ReadStatus::kClosed;
  }
  if (chunked) return ReadChunked(request, status, message);
  const size_t length = contentLength.value_or(0);
  if (length > kMaxBodyBytes) return Bad(413, "request body too large", status, message);
  while (buffer_.size() < length) {
    if (!Fill()) return Bad(400, "incomplete body", status, message);
  }
  request.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return ReadStatus::kRequest;
}

// Blocks until bytes arrive and appends them. A closed connection and an error both give false,
// and the caller decides what that means.
bool RequestReader::Fill() {
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(got));
    return true;
  }
}

// Hands out one line without its CRLF; on false, line is left as it was.
bool RequestReader::ReadLine(std::string& line) {
  size_t end;
  while ((end = buffer_.find("\r\n")) == std::string::npos) {
    if (buffer_.size() > kMaxHeaderBytes || !Fill()) return false;
  }
  line = buffer_.substr(0, end);
  buffer_.erase(0, end + 2);
  return true;
}

// Joins the chunks into request.body: "5;x", "hello", "0" and an empty line give "hello". The part
// after a semicolon is ignored.
ReadStatus RequestReader::ReadChunked(Request& request, int& status, std::string& message) {
  for (;;) {
    std::string line;
    if (!ReadLine(line)) return Bad(400, "malformed chunk", status, message);
    std::string_view sizeText = Trim(std::string_view(line).substr(0, line.find(';')));
    size_t size = 0;
    auto [ptr, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
    // The whole text must be hexadecimal digits: "1a" is 26, but "0x1a" stops at the x and is
    // refused.
    if (sizeText.empty() || ec != std::errc() || ptr != sizeText.data() + sizeText.size()) {
      return Bad(400, "malformed chunk size", status, message);
    }
    if (size == 0) break;
    // The first comparison keeps a huge size from wrapping the sum in the second.
    if (size > kMaxBodyBytes || request.body.size() + size > kMaxBodyBytes) {
      return Bad(413, "request body too large", status, message);
    }
    // The 2 covers the CRLF behind the chunk data, which is checked and then removed with it.
    while (buffer_.size() < size + 2) {
      if (!Fill()) return Bad(400, "incomplete chunk", status, message);
    }
    if (buffer_.compare(size, 2, "\r\n") != 0) return Bad(400, "malformed chunk", status, message);
    request.body.append(buffer_, 0, size);
    buffer_.erase(0, size + 2);
  }
  // Trailer fields up to the empty line.
  for (;;) {
    // Trailers are read only to be dropped; otherwise they would stand at the front of buffer_ as
    // the next request.
    std::string line;
    if (!ReadLine(line)) return Bad(400, "malformed trailer", status, message);
    if (line.empty()) return ReadStatus::kRequest;
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into
    // an error result instead of a SIGPIPE, which by default ends the process.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 411:
      return "Length Required";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 501:
      return "Not Implemented";
    default:
      return "Error";
  }
}

std::string HtmlPage(int status, std::string_view message) {
  return "<html><head><title>" + std::to_string(status) + " " + Reason(status) +
         "</title></head><body><h1>" + Reason(status) + "</h1><p>" + std::string(message) +
         "</p></body></html>\n";
}

// Without a length the head announces chunks, and the caller must frame the body that way.
// extraHeaders goes in as given, so it must be empty or consist of whole lines ending in CRLF.
std::string ResponseHead(int status, std::string_view contentType, std::optional<size_t> length,
                         bool keepAlive, std::string_view extraHeaders) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  head += "Server: updatezantor-server\r\n";
  head += "Content-Type: " + std::string(contentType) + "\r\n";
  if (length) {
    head += "Content-Length: " + std::to_string(*length) + "\r\n";
  } else {
    head += "Transfer-Encoding: chunked\r\n";
  }
  head += extraHeaders;
  head += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  head += "\r\n";
  return head;
}

std::string Printable(std::string_view text, size_t limit) {
  std::string out;
  for (char c : text.substr(0, limit)) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(byte >= 0x20 && byte < 0x7F ? c : '?');
  }
  if (text.size() > limit) out += "...";
  return out;
}

void Log(const std::string& line) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &utc);
  const std::string text = std::string(stamp) + " " + line + "\n";
  // The text is complete before the lock is taken, so threads wait only for the write itself and
  // their lines do not mix.
  std::lock_guard<std::mutex> lock(logMutex);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zantor::server
