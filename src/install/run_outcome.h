// What a run of installs (or deletions) did, in words a mechanic understands.
// The views and the command-line program share the causes; the views word
// them through the language module's strings.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/string_ids.h"
#include "install/installer.h"

namespace zantor {

// A local run ends with kStringNoMedium, kStringNothingChecked,
// kStringUpdateDone or kStringNotInstalled (core/string_ids.h).

enum class FailureCause {
  kReadOnly,        // the card is read-only
  kCardFull,        // the card is full, or too small for the package
  kCardRemoved,     // the card was removed (or is another card now)
  kDamaged,         // the package is damaged or cannot be unpacked
  kRefused,         // the package would write where it may not, or is built to harm
                    // (detail: the entries at fault)
  kBadReadBack,     // the card gave back other data than was written
  kDownloadFailed,  // the download failed after every attempt (detail: the server's reason)
  kNotTried,        // the run was stopped before it was tried
  kInstallStopped,  // the installer ended early, before it got to the package (detail: why)
  kOther,           // anything else (detail says what)
};

// The cause of an installer failure. kNone and kCancelled count as kNotTried.
FailureCause CauseOf(const InstallFailure& failure);

// The entries a refused package is refused for, escaped for showing
// ("a", or "a" and "b"); empty for any other failure.
std::string RefusalDetail(const InstallFailure& failure);

// Number of the language module string that words `cause`.
unsigned CauseStringId(FailureCause cause);

// Number of the language module string that names an install's phase
// ("Copying").
unsigned PhaseStringId(InstallPhase phase);

struct PackageOutcome {
  std::string name;  // as the view shows the package
  bool done = false;
  FailureCause cause = FailureCause::kOther;  // when !done
  std::string detail{};                       // optional, appended after the cause
};

// True when every package of the run was done (an empty run is not).
bool AllDone(const std::vector<PackageOutcome>& outcomes);

// A medium of the run, as the device list names it.
struct LocalCard {
  std::string serial;
  std::string root;  // mount point, ending in "/"
};

// What became of every package of the run on one medium, in list order.
struct CardResult {
  LocalCard card;
  std::vector<PackageOutcome> outcomes;
  bool AllInstalled() const { return AllDone(outcomes); }
};

// Looks a string up by number (the loaded language module).
using StringLookup = std::function<std::string(unsigned id)>;

// The end message: string 157 when every package was installed; otherwise
// how many were installed, then one line per package that was not, with
// its cause ("benz V10.00 EN: the card is read-only ...").
std::string InstallSummaryText(const std::vector<PackageOutcome>& outcomes,
                               const StringLookup& loadString);

// The short form for the status line: string 218, or "2 of 3 installed; 1 failed".
std::string InstallSummaryStatus(const std::vector<PackageOutcome>& outcomes,
                                 const StringLookup& loadString);

// The end message of a run onto several cards: a heading (string 1531 when
// every card got every package, else 1532), then one line per card, in
// order, with its result (1533, or 1534 followed by each package it lacks
// and why).
std::string CardsSummaryText(const std::vector<CardResult>& cards, const StringLookup& loadString);

// The short form: "3 of 3 cards updated" or "2 of 3 cards updated; 1 not" (1535, 1536).
std::string CardsSummaryStatus(const std::vector<CardResult>& cards,
                               const StringLookup& loadString);

// Replaces "%1", "%2", ... in `text` by `args` (in one pass, so an argument
// that holds "%2" stays as it is).
std::string FormatText(const std::string& text, const std::vector<std::string>& args);

}  // namespace zantor
