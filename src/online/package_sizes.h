// The sizes of the packages a run would download, learnt before it starts,
// so that a card too small for them is refused before a byte is fetched.
//
// The software list carries no sizes. A complete package that an earlier run
// left in the DownLoad folder gives its own; for the others the server is
// asked as a resumed download asks, from an offset past any package's end:
// it answers 416 with the package's total in its Content-Range and sends
// none of it. A server that ignores the range (200, 206) still names the
// size in its headers, and the transfer is aborted before its body is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/task_queue.h"
#include "online/update_engine.h"

namespace zantor {

// The package file of each item (name_version_language.zip) with its size in
// bytes, in the items' order; nothing for one whose size could not be learnt
// (no answer, a reply that names no size). Blocks for one short exchange per
// package not in the DownLoad folder; `cancel`, when set, ends it early.
std::vector<std::optional<uint64_t>> PackageSizes(const EngineSettings& settings,
                                                  const std::vector<TaskItem>& items,
                                                  const std::atomic<bool>* cancel = nullptr);

// Whether a card with `freeBytes` can take packages of `neededBytes`: a
// sentence for the user when it cannot ("the ticked packages need …"), else
// empty. `form` is the module's string 1809 ("%1" needed, "%2" free).
std::string TooSmallText(const std::string& form, uint64_t neededBytes,
                         std::optional<uint64_t> freeBytes);

}  // namespace zantor
