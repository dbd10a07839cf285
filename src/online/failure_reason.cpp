#include "online/failure_reason.h"

#include <iterator>

namespace zantor {

namespace {

// Kept equal to the English module (a test compares them).
constexpr const char* kEnglish[] = {
    "the server %1",
    "the proxy %1",
    "the server %1 through the proxy %2",
    "%1 answered %2",
    "%1 answered %2; it must let GET requests carry a body",
    "cannot reach %1",
    "cannot reach %1 in time",
    "%1 sent nothing for too long",
    "no complete reply from %1 within %2 s",
    "the server's reply was cut (%1)",
    "%1 sent a reply that is not HTTP",
    "the exchange with %1 failed: %2",
    "the server sent another package: asked for %1, got %2",
    "the server sent something that is not a package",
    "the server's reply has no Content-Length",
    "not enough free space in %1: the package needs %2 bytes, %3 bytes are free",
    "cannot write %1: %2",
    // One message over two lines.
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
    ("the package is %1 bytes, more than the download cap of %2 bytes "
     "(UPDATEZANTOR_DOWNLOAD_CAP or --download-cap sets it)"),
    "the certificate of %1 is not accepted: %2",
    "the secure connection to %1 failed: %2",
};
// A number added without its text, or the reverse, stops the build. EnglishReasonText indexes by
// id minus kFirst, so the order of the texts must follow the numbers too.
static_assert(std::size(kEnglish) == reason_text::kLast - reason_text::kFirst + 1);

}  // namespace

Reason Literal(std::string text) { return Reason{0, {std::move(text)}, {}, {}}; }

std::string Word(const Reason& reason, const StringLookup& loadString) {
  std::string text;
  if (reason.id == 0) {
    if (!reason.args.empty()) text = reason.args[0];
  } else {
    std::vector<std::string> args = reason.args;
    // Parts come after args: with one arg and one part, the part is "%2".
    for (const Reason& part : reason.parts) args.push_back(Word(part, loadString));
    std::string form = loadString(reason.id);
    // A module without the string still says something true.
    if (form.empty()) form = EnglishReasonText(reason.id);
    text = FormatText(form, args);
  }
  return text + reason.tail;
}

std::string English(const Reason& reason) {
  return Word(reason, [](unsigned id) { return std::string(EnglishReasonText(id)); });
}

const char* EnglishReasonText(unsigned id) {
  if (id == reason_text::kDownloadFolder) return "the download folder %1 cannot be written: %2";
  if (id == reason_text::kCardTooSmall)
    return "the card has %2 free, too little for the package of %1";
  if (id < reason_text::kFirst || id > reason_text::kLast) return "";
  return kEnglish[id - reason_text::kFirst];
}

}  // namespace zantor
