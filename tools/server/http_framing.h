// HTTP/1.1 framing for the reference server: requests read off a connection
// (Content-Length or chunked bodies, keep-alive), response heads, error pages
// and the log.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zantor::server {

struct Request {
  std::string method;
  std::string target;
  std::string body;
  bool keepAlive = true;
  std::optional<std::string> range;  // the Range header's value, when sent
};

enum class ReadStatus { kRequest, kClosed, kBad };

// Reads requests off one connection; bytes after a request stay for the next.
class RequestReader {
 public:
  explicit RequestReader(int fd) : fd_(fd) {}

  // On kBad, `status` and `message` say what to answer before closing.
  ReadStatus Read(Request& request, int& status, std::string& message);

 private:
  bool Fill();
  bool ReadLine(std::string& line);
  ReadStatus ReadChunked(Request& request, int& status, std::string& message);

  int fd_;
  std::string buffer_;
};

// False when the peer is gone.
bool SendAll(int fd, std::string_view data);

const char* Reason(int status);
std::string HtmlPage(int status, std::string_view message);

// Status line and headers up to the empty line; chunked when `length` is empty.
// `extraHeaders` are whole lines, each ending in CRLF.
std::string ResponseHead(int status, std::string_view contentType, std::optional<size_t> length,
                         bool keepAlive, std::string_view extraHeaders = {});

// Request texts can hold anything; keeps log lines on one line and printable.
std::string Printable(std::string_view text, size_t limit = 200);

// One time-stamped line on stderr; safe from any connection thread.
void Log(const std::string& line);

}  // namespace zantor::server
