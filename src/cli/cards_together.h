// The cards of an --all-media run at once: each on a thread of its own, with
// its own application data (a medium's configuration, inventory and journal
// live there), and every line any of them prints kept whole.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/global_data.h"

namespace zantor::cli {

// Calls `run(i, cardData)` for every i below `count`, all at once, and
// returns when every call has. Each gets a CGlobalData of its own, with the
// language module, the media and the folders of `data`. `fault(i, what)` is
// called instead (on that card's thread) when run(i) threw or its thread
// could not start.
void RunCardsTogether(const CGlobalData& data, size_t count,
                      const std::function<void(size_t, CGlobalData&)>& run,
                      const std::function<void(size_t, const std::string&)>& fault);

}  // namespace zantor::cli
