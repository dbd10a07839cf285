#include "removal/deletion_list.h"

#include <algorithm>

#include "platform/codepage.h"
#include "removal/delete_worker.h"

namespace zantor {

std::vector<DeletionRow> BuildDeletionRows(const std::vector<VehicleInfo>& vehicles) {
  std::vector<DeletionRow> rows;
  for (const VehicleInfo& vehicle : vehicles) {
    if (vehicle.name.empty()) continue;
    for (const auto& [version, codes] : vehicle.versions) {
      for (const std::string& code : codes) {
        rows.push_back({vehicle.name, version, code, false});
      }
    }
  }
  return rows;
}

std::vector<DeletionRow> BuildDeletionRows(const std::vector<VehicleInfo>& vehicles,
                                           const Journal& journal) {
  std::vector<DeletionRow> rows = BuildDeletionRows(vehicles);
  for (const JournalEntry& entry : journal.entries) {
    if (entry.deviceProgram || entry.name.empty() || entry.version.empty()) continue;
    if (EqualsNoCase(entry.name, kDisplayProgramFolder)) continue;
    DeletionRow row{entry.name, entry.version, entry.language, false, true};
    if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(std::move(row));
  }
  return rows;
}

int QueueCheckedRows(const std::vector<DeletionRow>& rows, TaskQueue& queue) {
  queue.Clear();
  int queued = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const DeletionRow& row = rows[i];
    if (!row.checked || row.version.empty()) continue;
    // The display program is never removed from here.
    if (EqualsNoCase(row.vehicle, kDisplayProgramFolder)) continue;
    TaskItem item;
    item.name = row.vehicle;
    item.version = row.version;
    item.language = row.language;
    item.row = static_cast<int32_t>(i);
    queue.Push(item);
    ++queued;
  }
  return queued;
}

SerialChoice ChooseSerial(const std::vector<DeviceInfo>& devices, const std::string& shownSerial) {
  if (devices.empty()) return {};
  // Only the very serial: a medium whose serial merely begins with it, or
  // differs in letter case, is another device.
  if (!shownSerial.empty()) {
    for (size_t i = 0; i < devices.size(); ++i) {
      if (devices[i].serial == shownSerial) return {static_cast<int>(i), shownSerial};
    }
  }
  return {0, devices.front().serial};
}

}  // namespace zantor
