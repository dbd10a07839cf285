// What the deletion view shows and queues, without a window: the rows built
// from a medium's inventory, the items made of the ticked rows, and which
// medium the serial box selects.
#pragma once

#include <string>
#include <vector>

#include "core/global_data.h"
#include "core/task_queue.h"

namespace zantor {

// One row of the software list: one language of one installed version.
struct DeletionRow {
  std::string vehicle;  // folder name as the inventory lists it (lower case)
  std::string version;
  std::string language;
  bool checked = false;
  // An install of this version was cut midway (the journal names it): its
  // files are partial, and deleting it clears the card.
  bool interrupted = false;
  bool operator==(const DeletionRow&) const = default;
};

// One unticked row per vehicle, version and language, in the inventory's
// order (vehicles, then versions in map order, then codes as stored). A
// vehicle without a name gives no rows; a code listed twice gives two rows.
std::vector<DeletionRow> BuildDeletionRows(const std::vector<VehicleInfo>& vehicles);
// The same, followed by one row per vehicle version the journal names as cut
// midway (with the entry's language), marked as interrupted.
std::vector<DeletionRow> BuildDeletionRows(const std::vector<VehicleInfo>& vehicles,
                                           const Journal& journal);

// Empties `queue`, then pushes one item per ticked row, top to bottom, with
// `row` = the row's index. Rows without a version and rows of the display
// program (any letter case) are skipped. Returns the number queued.
int QueueCheckedRows(const std::vector<DeletionRow>& rows, TaskQueue& queue);

// Which entry of the serial box (one per medium, in list order) is selected,
// and the serial it stands for.
struct SerialChoice {
  int index = -1;  // -1: no medium, nothing selected
  std::string serial;
};

// The medium `shownSerial` when it is still listed, else the first one.
SerialChoice ChooseSerial(const std::vector<DeviceInfo>& devices, const std::string& shownSerial);

}  // namespace zantor
