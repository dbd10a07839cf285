#include "online/software_table.h"

#include "platform/codepage.h"

namespace zantor {

bool VersionGreater(const std::string& a, const std::string& b) {
  return Utf8ToUtf16(a) > Utf8ToUtf16(b);
}

bool SoftwareTable::HasDeviceRow() const {
  return !rows_.empty() && rows_[0].name == kDeviceSoftwareRowName;
}

int SoftwareTable::MergeRow(const std::string& name, const std::string& language,
                            const std::string& installed, const std::string& available,
                            const std::string& status) {
  if (name.empty() || language.empty()) return 0;
  const std::string lower = AsciiLower(name);
  if (lower == kDeviceSoftwareRowName) {
    if (!installed.empty()) {
      rows_.insert(rows_.begin(), SoftwareRow{lower, language, installed, available, status});
    }
    // Only the device row itself takes the offered version: without one,
    // row 0 is some vehicle.
    if (!available.empty() && HasDeviceRow() && rows_[0].language == language) {
      rows_[0].available = available;
    }
    return 0;
  }
  // Row 0 is reserved for the device base software; when it is missing the
  // first vehicle row takes part in the merge like any other.
  size_t place = rows_.size();
  const std::u16string key = Utf8ToUtf16(lower);
  for (size_t r = HasDeviceRow() ? 1 : 0; r < rows_.size(); ++r) {
    SoftwareRow& row = rows_[r];
    const std::u16string rowKey = Utf8ToUtf16(AsciiLower(row.name));
    if (rowKey > key) {
      place = r;
      break;
    }
    if (rowKey < key) continue;
    if (row.language == language && !row.installed.empty()) {
      if (!installed.empty()) {
        if (VersionGreater(installed, row.installed)) row.installed = installed;
      } else if (!available.empty() && VersionGreater(available, row.installed)) {
        row.available = available;
      }
      return static_cast<int>(r);
    }
  }
  rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(place),
               SoftwareRow{lower, language, installed, available, status});
  return static_cast<int>(place);
}

void SoftwareTable::FillFromInventory(const std::vector<VehicleInfo>& vehicles) {
  rows_.clear();
  for (const VehicleInfo& vehicle : vehicles) {
    for (const auto& [code, version] : vehicle.languages)
      MergeRow(vehicle.name, code, version, "", "");
  }
}

void SoftwareTable::ShowDevice(const std::vector<VehicleInfo>& vehicles,
                               const std::string& deviceLanguage,
                               const std::string& deviceVersion) {
  FillFromInventory(vehicles);
  MergeRow(kDeviceSoftwareName, deviceLanguage, deviceVersion, "", "");
}

void SoftwareTable::FillFromServerList(TaskQueue& pending) {
  TaskItem item;
  while (pending.Take(item)) MergeRow(item.name, item.language, "", item.version, "");
  for (SoftwareRow& row : rows_) {
    row.checked = !row.available.empty();
    row.dimmed = row.available.empty();
  }
}

bool SoftwareTable::SetChecked(size_t row, bool checked) {
  if (row >= rows_.size()) return false;
  if (checked && rows_[row].available.empty()) {
    rows_[row].checked = false;
    return false;
  }
  rows_[row].checked = checked;
  return true;
}

bool SoftwareTable::ToggleChecked(size_t row) {
  if (row >= rows_.size()) return false;
  return SetChecked(row, !rows_[row].checked);
}

void SoftwareTable::SetStatus(size_t row, const std::string& status) {
  if (row < rows_.size()) rows_[row].status = status;
}

int SoftwareTable::QueueCheckedRows(TaskQueue& pending, const std::string& installedStatus) const {
  pending.Clear();
  int queued = 0;
  for (size_t r = 0; r < rows_.size(); ++r) {
    const SoftwareRow& row = rows_[r];
    if (!row.checked) continue;
    if (!installedStatus.empty() && EqualsNoCase(row.status, installedStatus)) continue;
    if (row.available.empty()) continue;
    TaskItem item;
    item.name = row.name;
    item.version = row.available;
    item.language = row.language;
    item.row = static_cast<int32_t>(r);
    pending.Push(item);
    ++queued;
  }
  return queued;
}

int SoftwareTable::MergeRetry(TaskQueue& failed, TaskQueue& pending) {
  pending.Clear();
  rows_.clear();
  // Rows are appended in the order of the items rather than merged, so that
  // every item's row stays its own (the device base software included).
  TaskItem item;
  int queued = 0;
  while (failed.Take(item)) {
    SoftwareRow row{AsciiLower(item.name), item.language, "", item.version, "", true, false};
    rows_.push_back(row);
    item.row = queued++;
    item.packageFile.clear();
    pending.Push(item);
  }
  return queued;
}

}  // namespace zantor
