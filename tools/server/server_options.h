// Settings of the reference server: accounts and the faults it can play.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zantor::server {

// One line of the accounts file: user:password:serial. The user name ends at
// the first ":" and the serial starts after the last, so passwords may hold
// ":". A serial of "*" accepts any device.
struct Account {
  std::string userName;
  std::string password;
  std::string serial;
};

// Blank lines and lines starting with "#" are skipped; a trailing CR is
// dropped. Empty on a read error or a line without two ":" (with `error` set).
std::optional<std::vector<Account>> LoadAccounts(const std::string& path, std::string& error);

bool AccountAccepts(const std::vector<Account>& accounts, std::string_view userName,
                    std::string_view password, std::string_view serial);

// Misbehaviours for tests; all off by default.
struct Faults {
  bool refuseLogin = false;
  int slowLoginMs = 0;
  bool htmlList = false;
  bool noLength = false;
  std::optional<size_t> stallListAfter;
  bool htmlDownload = false;
  bool wrongMagic = false;
  bool shortBody = false;
  std::optional<size_t> stallAfter;
  size_t trickleBytesPerSecond = 0;  // 0: full speed
  bool drop = false;
  bool ignoreRange = false;        // answer every download whole, as a 200
  bool misplacedRange = false;     // answer a Range with a 206 of the whole file
  int loginStatus = 0;             // answer logins with this status and an HTML page
  int listStatus = 0;              // the same for the list
  int downloadStatus = 0;          // the same for downloads
  bool emptyBody = false;          // those status replies carry no body
  int trickleLoginMs = 0;          // the login reply, one byte every MS milliseconds
  bool tinyDownload = false;       // downloads: a 200 with only the first 10 bytes
  bool hugeLength = false;         // downloads announce 10^15 bytes
  bool hugeList = false;           // the list announces 10^15 bytes
  size_t padList = 0;              // the list padded with records to this many bytes
  bool wrongPackage = false;       // a download is answered with another package
  bool longHeaders = false;        // the list reply carries 100 KiB of headers
  bool cutList = false;            // the list announces 1000 bytes more than it sends
  std::optional<size_t> flipByte;  // downloads send this file offset's byte with a bit flipped
};

// Applies one --fault value ("stall-after=4096", "trickle", ...); false when
// it is not a known mode or its number is malformed.
bool ApplyFault(std::string_view mode, Faults& faults);

// The --fault list for --help.
extern const char* const kFaultHelp;
extern const char* const kAccountsHelp;

}  // namespace zantor::server
