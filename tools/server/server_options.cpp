#include "server_options.h"

#include <charconv>
#include <fstream>
#include <utility>

namespace zantor::server {
namespace {

// Takes only a complete decimal number: a sign, a space, trailing text or a value too large for
// size_t gives false. `value` may already be changed when the trailing text is what fails, so use
// it only after a true result.
bool ParseNumber(std::string_view text, size_t& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

const char* const kAccountsHelp =
    "Accounts file: one account per line as user:password:serial (UTF-8).\n"
    "The user name ends at the first ':', the serial starts after the last one,\n"
    "so a password may contain ':'. A serial of * accepts any device.\n"
    "Blank lines and lines starting with # are ignored.";

const char* const kFaultHelp =
    "Fault modes (--fault may be repeated):\n"
    "  refuse-login        refuse every login\n"
    "  slow-login[=MS]     wait MS milliseconds (default 2000) before the login reply\n"
    "  html-list           answer the list with an HTML page\n"
    "  no-length           send the list chunked, without Content-Length\n"
    "  stall-list-after=N  send N bytes of the list, then stop sending (connection stays open)\n"
    "  html-download       answer downloads with an HTML page\n"
    "  wrong-magic         downloads begin with \"PK\" instead of \"QK\"\n"
    "  short-body          downloads announce 1000 bytes more than they send, then close\n"
    "  stall-after=N       stop sending a download at file offset N (connection stays open)\n"
    "  trickle[=BPS]       send downloads slowly, BPS bytes per second (default 65536)\n"
    "  drop                reset the connection at the middle of the file during a download\n"
    "  ignore-range        answer downloads whole (200) even when they ask for a Range\n"
    "  misplaced-range     answer a Range with a 206 of the whole file (bytes 0-...)\n"
    "  login-status=N      answer logins with status N and an HTML page\n"
    "  list-status=N       answer the list with status N and an HTML page\n"
    "  download-status=N   answer downloads with status N and an HTML page\n"
    "  empty-body          the *-status replies carry no body (Content-Length: 0)\n"
    "  trickle-login[=MS]  send the login reply one byte every MS milliseconds (default 1000)\n"
    "  tiny-download       answer downloads with their first 10 bytes only, as a whole 200\n"
    "  huge-length         downloads announce 10^15 bytes, send theirs, then close\n"
    "  huge-list           the list announces 10^15 bytes, sends itself, then closes\n"
    "  pad-list=N          pad the list with made-up records to N bytes\n"
    "  wrong-package       answer a download with another package of the folder\n"
    "  long-headers        send the list reply with 100 KiB of headers\n"
    "  cut-list            the list announces 1000 bytes more than it sends, then closes\n"
    "  flip-byte=N         downloads send the byte at file offset N with its lowest bit flipped\n"
    "stall-after and drop count in file offsets: a Range request that starts at or\n"
    "after that offset is served in full, so one run can play a stall at 60% and\n"
    "then the resumed download of the rest.";

bool ApplyFault(std::string_view mode, Faults& faults) {
  std::string_view name = mode;
  std::optional<std::string_view> value;
  if (auto eq = mode.find('='); eq != std::string_view::npos) {
    name = mode.substr(0, eq);
    value = mode.substr(eq + 1);
  }
  size_t number = 0;
  auto flag = [&](bool& field) {
    if (value) return false;
    field = true;
    return true;
  };
  auto numberOr = [&](size_t fallback) {
    if (!value) {
      number = fallback;
      return true;
    }
    return ParseNumber(*value, number);
  };

  if (name == "refuse-login") return flag(faults.refuseLogin);
  if (name == "html-list") return flag(faults.htmlList);
  if (name == "no-length") return flag(faults.noLength);
  if (name == "html-download") return flag(faults.htmlDownload);
  if (name == "wrong-magic") return flag(faults.wrongMagic);
  if (name == "short-body") return flag(faults.shortBody);
  if (name == "drop") return flag(faults.drop);
  if (name == "ignore-range") return flag(faults.ignoreRange);
  if (name == "misplaced-range") return flag(faults.misplacedRange);
  if (name == "empty-body") return flag(faults.emptyBody);
  if (name == "tiny-download") return flag(faults.tinyDownload);
  if (name == "huge-length") return flag(faults.hugeLength);
  if (name == "huge-list") return flag(faults.hugeList);
  if (name == "wrong-package") return flag(faults.wrongPackage);
  if (name == "long-headers") return flag(faults.longHeaders);
  if (name == "cut-list") return flag(faults.cutList);
  for (auto [mode, field] : {std::pair{"login-status", &faults.loginStatus},
                             std::pair{"list-status", &faults.listStatus},
                             std::pair{"download-status", &faults.downloadStatus}}) {
    if (name != mode) continue;
    if (!ParseNumber(value.value_or(""), number) || number < 100 || number > 599) return false;
    *field = static_cast<int>(number);
    return true;
  }
  if (name == "trickle-login") {
    if (!numberOr(1000) || number == 0) return false;
    faults.trickleLoginMs = static_cast<int>(number);
    return true;
  }
  if (name == "pad-list") {
    if (!ParseNumber(value.value_or(""), number)) return false;
    faults.padList = number;
    return true;
  }
  if (name == "slow-login") {
    if (!numberOr(2000) || number > 600000) return false;
    faults.slowLoginMs = static_cast<int>(number);
    return true;
  }
  if (name == "stall-list-after") {
    if (!value || !ParseNumber(*value, number)) return false;
    faults.stallListAfter = number;
    return true;
  }
  if (name == "flip-byte") {
    if (!value || !ParseNumber(*value, number)) return false;
    faults.flipByte = number;
    return true;
  }
  if (name == "stall-after") {
    if (!value || !ParseNumber(*value, number)) return false;
    faults.stallAfter = number;
    return true;
  }
  if (name == "trickle") {
    if (!numberOr(65536) || number == 0) return false;
    faults.trickleBytesPerSecond = number;
    return true;
  }
  return false;
}

std::optional<std::vector<Account>> LoadAccounts(const std::string& path, std::string& error) {
  // Binary mode leaves line ends as they are on every platform; the CR of a CRLF file is taken off
  // in the loop.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read the accounts file " + path;
    return std::nullopt;
  }
  std::vector<Account> accounts;
  std::string line;
  int lineNumber = 0;
  while (std::getline(in, line)) {
    // Counts skipped lines too, so the number in the error message matches what an editor shows.
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t first = line.find(':');
    const size_t last = line.rfind(':');
    // Equal positions mean that the line has just one ':', which cannot separate three fields. One
    // such line rejects the whole file.
    if (first == std::string::npos || first == last) {
      // No account text in the message: the line may hold a password.
      error = path + ":" + std::to_string(lineNumber) + ": expected user:password:serial";
      return std::nullopt;
    }
    // For "u1:a:b:77" the first ':' is at 2 and the last at 6, which gives user "u1", password
    // "a:b" (3 characters from 3) and serial "77".
    accounts.push_back(
        {line.substr(0, first), line.substr(first + 1, last - first - 1), line.substr(last + 1)});
  }
  // getline ends the loop in the same way at the end of the file and on a read error; without this
  // test a file read halfway would pass as complete.
  if (in.bad()) {
    error = "cannot read the accounts file " + path;
    return std::nullopt;
  }
  return accounts;
}

// All three values have to match on the same line, compared exactly and with case. A user may have
// several lines, for example one per serial, since the search goes on after a line that does not
// fit. An empty list accepts nobody.
bool AccountAccepts(const std::vector<Account>& accounts, std::string_view userName,
                    std::string_view password, std::string_view serial) {
  for (const Account& account : accounts) {
    if (account.userName == userName && account.password == password &&
        (account.serial == "*" || account.serial == serial)) {
      return true;
    }
  }
  return false;
}

}  // namespace zantor::server
