#include "install/eject_message.h"

namespace zantor {

unsigned EjectStringId(EjectOutcome outcome) {
  switch (outcome) {
    case EjectOutcome::kEjected:
    case EjectOutcome::kUnmounted:
      return 1501;
    case EjectOutcome::kFlushFailed:
      return 1503;
    case EjectOutcome::kNoUDisks:
      return 1504;
    case EjectOutcome::kUnknownCard:
      return 1505;
    case EjectOutcome::kBusy:
      return 1506;
    case EjectOutcome::kRefused:
      return 1507;
  }
  // A value that no case names gets the same text as a refusal.
  return 1507;
}

std::string EjectMessageText(const EjectResult& result, const std::string& card,
                             const std::string& mountPoint, const StringLookup& loadString) {
  std::string folder = mountPoint;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Every text takes the same arguments: the card, the system's words, the folder.
  // Unmounted only, so that the reader's other cards stay.
  const unsigned id = result.readerStaysOn ? kReaderStaysOnString : EjectStringId(result.outcome);
  return FormatText(loadString(id), {card.empty() ? folder : card, result.detail, folder});
}

}  // namespace zantor
