// The words for an eject's result, shared by the views and the command line
// like the end message of a run they follow.
#pragma once

#include <string>

#include "install/run_outcome.h"
#include "platform/udisks_eject.h"

namespace zantor {

inline constexpr unsigned kEjectButtonString = 1500;  // "Eject"
inline constexpr unsigned kEjectingString = 1502;     // "Ejecting the card %1..."
// "You can remove the card %1; the reader stays on for its other cards."
inline constexpr unsigned kReaderStaysOnString = 1950;

// Number of the language module string that words `outcome` (1501, "You can
// now remove the card %1.", for both outcomes that let the card go).
unsigned EjectStringId(EjectOutcome outcome);

// The message after an eject: that the card may be removed, or why it was not
// ejected, that nothing is lost, and how to eject it by hand. `card` names it
// (its serial number); `mountPoint` is where it is mounted.
std::string EjectMessageText(const EjectResult& result, const std::string& card,
                             const std::string& mountPoint, const StringLookup& loadString);

}  // namespace zantor
