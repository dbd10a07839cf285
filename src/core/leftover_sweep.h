// Removing what our processes that no longer run left on a medium.
#pragma once

#include <filesystem>

#include "core/medium_journal.h"

namespace zantor {

// Removes the journal's temporary files (see RemoveJournalLeftovers) and the
// temporary copies ".uzcopy-<pid>-<n>.tmp" below the Velmora folder. The pid
// is in the name; files of a running process are never touched.
MediumLeftovers RemoveMediumLeftovers(const std::filesystem::path& mediumRoot);

}  // namespace zantor
