// Why an exchange with the server or a download failed, kept as a string of
// the language module and its arguments, so that each program words it in the
// language it shows. English() words it without a module, for the logs and
// for the texts the engine hands out as they stand.
#pragma once

#include <string>
#include <vector>

#include "install/run_outcome.h"

namespace zantor {

struct Reason {
  unsigned id = 0;                  // string number; 0: `args[0]` is the text
  std::vector<std::string> args{};  // "%1", "%2", ...: words as they stand
  std::vector<Reason> parts{};      // worded, then numbered after `args`
  std::string tail{};               // appended as it stands
  bool empty() const { return id == 0 && (args.empty() || args[0].empty()) && tail.empty(); }
};

// Text that no module words (file names, the C library's words).
Reason Literal(std::string text);

// `reason` in the words of `loadString`.
std::string Word(const Reason& reason, const StringLookup& loadString);
// `reason` in English.
std::string English(const Reason& reason);

// The English text of a reason string, as the English module has it; empty
// for a number that is no reason string.
const char* EnglishReasonText(unsigned id);

// String numbers of the reasons.
namespace reason_text {
inline constexpr unsigned kServer = 1363;            // the server %1
inline constexpr unsigned kProxy = 1364;             // the proxy %1
inline constexpr unsigned kServerViaProxy = 1365;    // the server %1 through the proxy %2
inline constexpr unsigned kAnswered = 1366;          // %1 answered %2
inline constexpr unsigned kProxyNeedsBodies = 1367;  // %1 answered %2; it must let GET ...
inline constexpr unsigned kCannotReach = 1368;
inline constexpr unsigned kCannotReachInTime = 1369;
inline constexpr unsigned kSilent = 1370;
inline constexpr unsigned kNoCompleteReply = 1371;
inline constexpr unsigned kReplyCut = 1372;
inline constexpr unsigned kNotHttp = 1373;
inline constexpr unsigned kExchangeFailed = 1374;
inline constexpr unsigned kAnotherPackage = 1375;
inline constexpr unsigned kNotAPackage = 1376;
inline constexpr unsigned kNoLength = 1377;
inline constexpr unsigned kNoRoom = 1378;
inline constexpr unsigned kCannotWrite = 1379;
inline constexpr unsigned kOverCap = 1380;      // the package is %1 bytes, more than the cap %2
inline constexpr unsigned kCertificate = 1381;  // the certificate of %1 is not accepted: %2
inline constexpr unsigned kTls = 1382;          // the secure connection to %1 failed: %2
inline constexpr unsigned kFirst = kServer;
inline constexpr unsigned kLast = kTls;
// Outside the range above: the download folder %1 cannot be written: %2
inline constexpr unsigned kDownloadFolder = 1390;
// the card has %2 free, too little for the package of %1
inline constexpr unsigned kCardTooSmall = 2101;
}  // namespace reason_text

}  // namespace zantor
