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
  bool ignoreRange = false;     // answer every download whole, as a 200
  bool misplacedRange = false;  // answer a Range with a 206 of the whole file
};

// Applies one --fault value ("stall-after=4096", "trickle", ...); false when
// it is not a known mode or its number is malformed.
bool ApplyFault(std::string_view mode, Faults& faults);

// The --fault list for --help.
extern const char* const kFaultHelp;
extern const char* const kAccountsHelp;

}  // namespace zantor::server
