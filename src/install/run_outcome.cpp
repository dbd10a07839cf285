#include "install/run_outcome.h"

#include <algorithm>

#include "platform/shown_text.h"

namespace zantor {

FailureCause CauseOf(const InstallFailure& failure) {
  switch (failure.error) {
    case InstallError::kNone:
    case InstallError::kCancelled:
      return FailureCause::kNotTried;
    case InstallError::kNoDeviceFolder:
      return FailureCause::kCardRemoved;
    case InstallError::kReadOnlyMedium:
      return FailureCause::kReadOnly;
    case InstallError::kUnreadableArchive:
    case InstallError::kEmptyArchive:
    case InstallError::kDamagedEntries:
    case InstallError::kEncryptedEntries:
    case InstallError::kUnsupportedMethod:
    case InstallError::kDeviceConfigInPackage:
      return FailureCause::kDamaged;
    case InstallError::kEntryOutsideFolder:
    case InstallError::kEntriesCollide:
    case InstallError::kOverlappingEntries:
    case InstallError::kInflatedEntry:
      return FailureCause::kRefused;
    case InstallError::kMediumTooSmall:
    case InstallError::kMediumFull:
      return FailureCause::kCardFull;
    case InstallError::kVerifyFailed:
      return FailureCause::kBadReadBack;
    case InstallError::kNoStagingFolder:
    case InstallError::kStagingFull:
    case InstallError::kStagingTooSmall:
    case InstallError::kSerialNotWritten:
    case InstallError::kCopyFailed:
    case InstallError::kFlushFailed:
    case InstallError::kJournalNotWritten:
    case InstallError::kUnsafeMedium:
    case InstallError::kOutOfMemory:
      return FailureCause::kOther;
  }
  return FailureCause::kOther;
}

std::string RefusalDetail(const InstallFailure& failure) {
  if (CauseOf(failure) != FailureCause::kRefused) return {};
  std::string detail = ShownText(failure.badEntry);
  if (!failure.otherEntry.empty()) detail += ", " + ShownText(failure.otherEntry);
  return detail;
}

unsigned CauseStringId(FailureCause cause) {
  switch (cause) {
    case FailureCause::kReadOnly:
      return 1213;
    case FailureCause::kCardFull:
      return 1214;
    case FailureCause::kCardRemoved:
      return 1215;
    case FailureCause::kDamaged:
      return 1216;
    case FailureCause::kBadReadBack:
      return 1217;
    case FailureCause::kDownloadFailed:
      return 1218;
    case FailureCause::kNotTried:
      return 1219;
    case FailureCause::kInstallStopped:
      return 1351;
    case FailureCause::kRefused:
      return 1221;
    case FailureCause::kOther:
      return 1220;
  }
  return 1220;
}

unsigned PhaseStringId(InstallPhase phase) {
  switch (phase) {
    case InstallPhase::kUnpacking:
      return 1620;
    case InstallPhase::kCopying:
      return 1621;
    case InstallPhase::kWriting:
      return 1622;
    case InstallPhase::kChecking:
      return 1623;
  }
  return 1621;
}

bool AllDone(const std::vector<PackageOutcome>& outcomes) {
  // std::all_of is true for an empty range, hence the separate test.
  return !outcomes.empty() &&
         std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.done; });
}

namespace {

size_t DoneCount(const std::vector<PackageOutcome>& outcomes) {
  return static_cast<size_t>(
      std::count_if(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.done; }));
}

}  // namespace

std::string InstallSummaryText(const std::vector<PackageOutcome>& outcomes,
                               const StringLookup& loadString) {
  // An empty run is not AllDone, so it gets the 1210 heading with 0 and 0 and no lines below it.
  if (AllDone(outcomes)) return loadString(157);
  std::string text = FormatText(
      loadString(1210), {std::to_string(DoneCount(outcomes)), std::to_string(outcomes.size())});
  for (const PackageOutcome& o : outcomes) {
    if (o.done) continue;
    std::string line = o.name + ": " + loadString(CauseStringId(o.cause));
    if (!o.detail.empty()) line += " (" + o.detail + ")";
    text += "\n" + line;
  }
  return text;
}

std::string InstallSummaryStatus(const std::vector<PackageOutcome>& outcomes,
                                 const StringLookup& loadString) {
  if (AllDone(outcomes)) return loadString(218);
  size_t done = DoneCount(outcomes);
  // With three outcomes, two of them done, the arguments are "2", "3" and "1". The subtraction
  // can't wrap, as done is a count within the same list.
  return FormatText(loadString(1211), {std::to_string(done), std::to_string(outcomes.size()),
                                       std::to_string(outcomes.size() - done)});
}

namespace {

// A card without outcomes is not counted, since AllInstalled rests on AllDone.
size_t CardsDone(const std::vector<CardResult>& cards) {
  return static_cast<size_t>(
      std::count_if(cards.begin(), cards.end(), [](const auto& c) { return c.AllInstalled(); }));
}

}  // namespace

std::string CardsSummaryText(const std::vector<CardResult>& cards, const StringLookup& loadString) {
  const size_t done = CardsDone(cards);
  std::string text =
      done == cards.size()
          ? FormatText(loadString(1531), {std::to_string(cards.size())})
          : FormatText(loadString(1532), {std::to_string(done), std::to_string(cards.size())});
  for (const CardResult& card : cards) {
    if (card.AllInstalled()) {
      text += "\n" + FormatText(loadString(1533), {card.card.serial});
      continue;
    }
    text += "\n" + FormatText(loadString(1534),
                              {card.card.serial, std::to_string(DoneCount(card.outcomes)),
                               std::to_string(card.outcomes.size())});
    for (const PackageOutcome& o : card.outcomes) {
      if (o.done) continue;
      // Indented deeper than in InstallSummaryText, to set the packages under their card's line.
      text += "\n    " + o.name + ": " + loadString(CauseStringId(o.cause));
      if (!o.detail.empty()) text += " (" + o.detail + ")";
    }
  }
  return text;
}

std::string CardsSummaryStatus(const std::vector<CardResult>& cards,
                               const StringLookup& loadString) {
  const size_t done = CardsDone(cards);
  const std::string of = std::to_string(cards.size());
  if (done == cards.size()) return FormatText(loadString(1535), {std::to_string(done), of});
  return FormatText(loadString(1536),
                    {std::to_string(done), of, std::to_string(cards.size() - done)});
}

// "%1 of %2" with {"2", "3"} gives "2 of 3". Only one digit is read, so "%10" is argument 1
// followed by "0". A placeholder without a matching argument, "%0" and a lone "%" are copied
// unchanged.
std::string FormatText(const std::string& text, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      size_t n = static_cast<size_t>(text[i + 1] - '1');
      if (n < args.size()) {
        out += args[n];
        // Skips the digit; the loop's own step then moves past it, so inserted text is never
        // scanned.
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace zantor
