// The software table of the online update: one row per software and language,
// merged from the medium's inventory and the server's list. Plain data; the
// desktop view shows it, the command line prints it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/global_data.h"
#include "core/task_queue.h"

namespace zantor {

inline constexpr const char* kDeviceSoftwareName = "ZuvuvoDora";
inline constexpr const char* kDeviceSoftwareRowName = "zuvuvodora";

struct SoftwareRow {
  std::string name;  // lower case
  std::string language;
  std::string installed;  // installed version
  std::string available;  // offered version; empty when there is nothing to update
  std::string status;
  bool checked = false;
  bool dimmed = false;  // shown selected and dimmed: nothing to update
  // The installed version is not to be trusted (a cut update of the device
  // program): any offer repairs it.
  bool repair = false;
  bool operator==(const SoftwareRow&) const = default;

  // The offer is not newer than what is installed: the list never ticks it,
  // and only an explicit choice installs it.
  bool NeedsConsent() const;
  // Of those, the offer is older (a downgrade) rather than the same version.
  bool OffersOlder() const;
};

// Versions compare as texts, code unit by code unit (no numeric order).
bool VersionGreater(const std::string& a, const std::string& b);

class SoftwareTable {
 public:
  const std::vector<SoftwareRow>& rows() const { return rows_; }
  size_t size() const { return rows_.size(); }
  void Clear() { rows_.clear(); }

  // Merges one entry; returns its row index (0 for the device base software
  // and for an entry without name or language).
  int MergeRow(const std::string& name, const std::string& language, const std::string& installed,
               const std::string& available, const std::string& status);

  // Rows of the installed inventory, in its order.
  void FillFromInventory(const std::vector<VehicleInfo>& vehicles);
  // The inventory, then the device base software at row 0. `interrupted`:
  // `deviceVersion` is the word for a cut update, and any offer repairs it.
  void ShowDevice(const std::vector<VehicleInfo>& vehicles, const std::string& deviceLanguage,
                  const std::string& deviceVersion, bool interrupted = false);
  // Moves every item of `pending` into the table. An installed row takes the
  // highest version offered for it, whatever its order against the installed
  // one. Checks exactly the rows whose offer is newer; older and equal offers
  // are shown unticked; rows without an offer are dimmed.
  void FillFromServerList(TaskQueue& pending);

  // Only rows that offer a version can be checked, and a row whose offer is
  // not newer only with `consented` (the user chose it explicitly); false
  // when refused.
  bool SetChecked(size_t row, bool checked, bool consented = false);
  // Never ticks a row that needs consent.
  bool ToggleChecked(size_t row);
  // A row index beyond the table changes nothing.
  void SetStatus(size_t row, const std::string& status);

  // Empties `pending` and queues every checked row that offers an update and
  // whose status is not `installedStatus` (ignoring case): the packages
  // installed earlier in this view are not fetched again. Returns the count.
  int QueueCheckedRows(TaskQueue& pending, const std::string& installedStatus) const;

  // The retry of failed downloads: the table is rebuilt with one row per
  // failed item, in order, and the items move to `pending` with `row` = their
  // row index. Returns the count.
  int MergeRetry(TaskQueue& failed, TaskQueue& pending);

 private:
  bool HasDeviceRow() const;
  std::vector<SoftwareRow> rows_;
};

}  // namespace zantor
