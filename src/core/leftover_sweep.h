// Removing what our processes that no longer run left on a medium.
#pragma once

#include <filesystem>

#include "core/medium_journal.h"

namespace zantor {

// Removes the journal's temporary files "UpdateZantor.journal.<pid>-<start>.new"
// (and the older "UpdateZantor.journal.<pid>.new") left by our processes that
// no longer run: a file whose pid runs with another start time, or has no
// start time and whose pid no process has, is a leftover. A temporary journal
// file read in place of a missing journal is first made the journal.
MediumLeftovers RemoveJournalLeftovers(const std::filesystem::path& mediumRoot);

// Removes the journal's temporary files (see RemoveJournalLeftovers) and the
// temporary copies ".uzcopy-<pid>-<start>-<n>.tmp" (and the older
// ".uzcopy-<pid>-<n>.tmp") of processes that have ended. Copies are looked
// for only where an install cut midway wrote them: in the folders of the
// versions the journal names (and, for the device program, in the Velmora
// folder outside Vehicles), walked without following links and at most
// kMaxWalkDepth levels below the root; a deeper folder is reported in
// `failed`, and so is a folder on the way that is a link.
// A dead process's mark of a streamed copy (see MarkStreamedCopy) has its
// copies looked for anywhere below the Velmora folder, and is removed then.
MediumLeftovers RemoveMediumLeftovers(const std::filesystem::path& mediumRoot);

// An install that writes its temporary copies before the journal names the
// package (a package unpacked while it still downloads) marks the medium
// with "UpdateZantor.stream.<pid>-<start>" at its root first, so that a cut
// is swept all the same, and removes the mark once the journal names the
// package or the copies are gone. False when the mark could not be written.
bool MarkStreamedCopy(const std::filesystem::path& mediumRoot);
void UnmarkStreamedCopy(const std::filesystem::path& mediumRoot);

}  // namespace zantor
