// Removing what our processes that no longer run left on a medium.
#pragma once

#include <filesystem>

#include "core/medium_journal.h"

namespace zantor {

// Removes the journal's temporary files (see RemoveJournalLeftovers) and the
// temporary copies ".uzcopy-<pid>-<start>-<n>.tmp" (and the older
// ".uzcopy-<pid>-<n>.tmp") of processes that have ended. Copies are looked
// for only where an install cut midway wrote them: in the folders of the
// versions the journal names (and, for the device program, in the Velmora
// folder outside Vehicles), walked without following links and at most
// kMaxWalkDepth levels below the root; a deeper folder is reported in
// `failed`, and so is a folder on the way that is a link.
MediumLeftovers RemoveMediumLeftovers(const std::filesystem::path& mediumRoot);

}  // namespace zantor
