#include "protocol_requests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string_view>

#include "online/login_body.h"
#include "package_folder.h"
#include "platform/codepage.h"

namespace zantor::server {

namespace {

// Compared with the whole body, so it includes the leading '1' that Answer dispatches on.
constexpr std::string_view kListBody = "1checksoftinfolist";
constexpr std::string_view kLoginAccepted = "OK";
constexpr std::string_view kLoginRefused = "ERROR: login refused";

// `last` is inclusive, as in the header; it is empty for the open form "bytes=N-".
struct ByteRange {
  size_t first = 0;
  std::optional<size_t> last;
};

// True only when the whole text is one decimal number that fits size_t. from_chars takes no sign
// or leading space for an unsigned type, and the end check turns down "12x", where it would stop
// after 12.
bool ParseOffset(std::string_view text, size_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// "bytes=N-" or "bytes=N-M". Anything else (several ranges, a suffix range,
// junk) is no range the server serves, and is ignored as HTTP allows.
std::optional<ByteRange> ParseByteRange(std::string_view value) {
  constexpr std::string_view kUnit = "bytes=";
  if (value.size() < kUnit.size() || !EqualsNoCase(value.substr(0, kUnit.size()), kUnit)) {
    return std::nullopt;
  }
  value.remove_prefix(kUnit.size());
  const size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  ByteRange range;
  // A suffix range such as "bytes=-500" fails here, because the text before the dash is empty.
  if (!ParseOffset(value.substr(0, dash), range.first)) return std::nullopt;
  const std::string_view last = value.substr(dash + 1);
  if (!last.empty()) {
    size_t number = 0;
    // Several ranges fail here: "bytes=0-1,5-6" leaves "1,5-6" after the first dash, which is not
    // a plain number. A range that runs backwards, such as "bytes=9-3", is dropped too.
    if (!ParseOffset(last, number) || number < range.first) return std::nullopt;
    range.last = number;
  }
  return range;
}

}  // namespace

bool Exchange::Answer() {
  const bool keepAlive = Respond();
  LogNow();
  return keepAlive;
}

bool Exchange::Respond() {
  const std::string& body = request_.body;
  if (body.empty()) return Error(400, "empty request", "an empty body is no request");
  switch (body[0]) {
    case '0':
      return Login();
    case '1':
      return List();
    case '2':
      return Download();
    default:
      return Error(400, "unknown operation '" + Printable(body.substr(0, 1)) + "'",
                   "unknown operation");
  }
}

void Exchange::LogNow() {
  if (logged_) return;
  logged_ = true;
  Log(logPrefix_ + " " + log_);
}

bool Exchange::Reply(int status, std::string_view contentType, std::string_view body) {
  std::string whole = ResponseHead(status, contentType, body.size(), request_.keepAlive);
  whole += body;
  LogNow();
  return SendAll(wire_.fd, whole) && request_.keepAlive;
}

// Takes two texts so that the log can name the requested file while the page sent to the client
// keeps to fixed wording.
bool Exchange::Error(int status, const std::string& logText, std::string_view pageText) {
  log_ = std::to_string(status) + " " + logText;
  return Reply(status, "text/html", HtmlPage(status, pageText));
}

bool Exchange::FaultStatus(int status, const std::string& what) {
  log_ = std::to_string(status) + " " + what + " (fault mode)";
  if (config_.faults.emptyBody) return Reply(status, "text/html", "");
  return Reply(status, "text/html", HtmlPage(status, "The server cannot answer now."));
}

bool Exchange::Login() {
  // Comes before everything else, so with a login status set there is no delay, the body is not
  // decoded and the login flag keeps its value.
  if (config_.faults.loginStatus != 0) return FaultStatus(config_.faults.loginStatus, "login");
  // A true result means the server is stopping; the connection then ends without a reply.
  if (config_.faults.slowLoginMs > 0 && SleepOrStop(wire_.stopFd, config_.faults.slowLoginMs)) {
    log_ = "login abandoned (stopping)";
    return false;
  }
  // The body is never logged: it carries the password.
  const std::optional<LoginCredentials> credentials =
      DecodeLoginBody(request_.body, config_.codePage);
  std::string verdict;
  bool accepted = false;
  // The order matters: credentials may be read only once this test has passed, and a malformed
  // body is logged as such even when every login is refused by a fault.
  if (!credentials) {
    verdict = "refused (malformed body)";
  } else if (config_.faults.refuseLogin) {
    verdict = "refused (fault mode)";
  } else if (!AccountAccepts(config_.accounts, credentials->userName, credentials->password,
                             credentials->serial)) {
    verdict = "refused";
  } else {
    verdict = "accepted";
    accepted = true;
  }
  // Assigned on refusal too, so a failed second login takes away the access an earlier one gave on
  // this connection.
  loggedIn_ = accepted;
  log_ = "200 login " + verdict;
  // A refused login is also sent with status 200; the client has to read the body to tell the two
  // apart.
  const std::string_view answer = accepted ? kLoginAccepted : kLoginRefused;
  if (config_.faults.trickleLoginMs > 0) {
    // The answer, then a long tail, one byte at a time.
    const std::string body = std::string(answer) + std::string(62, ' ');
    log_ += ", trickled (fault mode)";
    if (!SendAll(wire_.fd, ResponseHead(200, "text/plain", body.size(), request_.keepAlive))) {
      return false;
    }
    for (char c : body) {
      if (!SendAll(wire_.fd, std::string_view(&c, 1))) return false;
      if (SleepOrStop(wire_.stopFd, config_.faults.trickleLoginMs)) return false;
    }
    return request_.keepAlive;
  }
  return Reply(200, "text/plain", answer);
}

bool Exchange::List() {
  if (request_.body != kListBody) return Error(400, "unknown list request", "unknown request");
  // Checked ahead of the faults, so with --require-login a list fault shows only after a login.
  if (NeedsLogin()) return Error(403, "list before login", "please log in first");
  if (config_.faults.listStatus != 0) return FaultStatus(config_.faults.listStatus, "list");
  if (config_.faults.htmlList) {
    log_ = "200 list as HTML page (fault mode)";
    // The page speaks of a 500 but goes out with status 200, so a client that trusts the status
    // alone would take HTML for the list.
    return Reply(200, "text/html", HtmlPage(500, "The software list is not available."));
  }
  const std::vector<PackageFile> packages = ListPackageFiles(config_.packages);
  std::string list = BuildSoftInfo(packages, config_.codePage);
  // Adds whole records only, so the list may end past the requested size: the first record has 18
  // bytes, so an empty list padded to 20 grows to 36. The default 0 adds nothing.
  for (size_t n = 0; list.size() < config_.faults.padList; ++n) {
    list += "padding" + std::to_string(n) + ",V1.00,EN;";
  }
  // The count covers every package file found, including those BuildSoftInfo left out; the byte
  // count is that of the final, padded list.
  log_ = "200 list " + std::to_string(packages.size()) + " packages, " +
         std::to_string(list.size()) + " bytes";
  return SendList(wire_, config_.faults, list, log_);
}

bool Exchange::Download() {
  const std::string requested = ToUtf8(std::string_view(request_.body).substr(1), config_.codePage);
  const std::string shown = Printable(requested);
  // Before the lookup, so that the answer tells nothing about the folder.
  if (NeedsLogin()) return Error(403, "download before login: " + shown, "please log in first");
  std::filesystem::path path;
  switch (FindPackageFile(config_.packages, requested, path)) {
    case PackageLookup::kRefused:
      return Error(403, "download refused: " + shown, "This file name is not allowed.");
    case PackageLookup::kMissing:
      return Error(404, "download missing: " + shown, "The requested package does not exist.");
    case PackageLookup::kFound:
      break;
  }
  if (config_.faults.htmlDownload) {
    log_ = "200 download " + shown + " as HTML page (fault mode)";
    return Reply(200, "text/html", HtmlPage(500, "Runtime Error"));
  }
  if (config_.faults.downloadStatus != 0) {
    return FaultStatus(config_.faults.downloadStatus, "download " + shown);
  }
  std::string notes;
  if (config_.faults.wrongPackage) {
    // The first other package of the folder, as a confused cache would serve it.
    for (const PackageFile& other : ListPackageFiles(config_.packages)) {
      if (!EqualsNoCase(other.fileName, path.filename().string())) {
        path = config_.packages / other.fileName;
        notes += ", sent " + Printable(other.fileName) + " instead (fault mode)";
        break;
      }
    }
  }

  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (file < 0 || ::fstat(file, &info) != 0) {
    if (file >= 0) ::close(file);
    return Error(404, "download unreadable: " + shown, "The requested package cannot be read.");
  }
  const size_t size = static_cast<size_t>(info.st_size);
  PackageReply reply{file, size, 0, size};
  if (request_.range) {
    const std::optional<ByteRange> range = ParseByteRange(*request_.range);
    if (config_.faults.ignoreRange) {
      notes += ", range " + Printable(*request_.range, 40) + " ignored (fault mode)";
    } else if (config_.faults.misplacedRange) {
      notes += ", range " + Printable(*request_.range, 40) + " misplaced (fault mode)";
      reply.partial = true;
    } else if (!range) {
      notes += ", unserved range " + Printable(*request_.range, 40) + " ignored";
    } else if (range->first >= size) {
      ::close(file);
      log_ = "416 download " + shown + " " + std::to_string(size) + " bytes, range " +
             Printable(*request_.range, 40) + " past the end, sent 0 bytes";
      const std::string page = HtmlPage(416, "The requested range is past the end of the file.");
      std::string whole = ResponseHead(416, "text/html", page.size(), request_.keepAlive,
                                       "Content-Range: bytes */" + std::to_string(size) + "\r\n");
      LogNow();
      return SendAll(wire_.fd, whole + page) && request_.keepAlive;
    } else {
      reply.first = range->first;
      reply.end = range->last ? std::min(size, *range->last + 1) : size;
      reply.partial = true;
    }
  }
  const bool keepAlive = SendPackage(wire_, config_.faults, reply, notes);
  ::close(file);
  log_ = std::string(reply.partial ? "206" : "200") + " download " + shown + " " +
         std::to_string(size) + " bytes";
  if (reply.partial) {
    log_ += ", range " + std::to_string(reply.first) + "-" + std::to_string(reply.end - 1);
  }
  log_ += notes + ", sent " + std::to_string(reply.sent) + " bytes";
  return keepAlive;
}

}  // namespace zantor::server
