#include "online/software_table.h"

#include <algorithm>
#include <utility>

#include "platform/codepage.h"

namespace zantor {

bool VersionGreater(const std::string& a, const std::string& b) {
  return Utf8ToUtf16(a) > Utf8ToUtf16(b);
}

bool SoftwareRow::NeedsConsent() const {
  return !available.empty() && !installed.empty() && !repair &&
         !VersionGreater(available, installed);
}

bool SoftwareRow::OffersOlder() const {
  return NeedsConsent() && VersionGreater(installed, available);
}

namespace {

// Of several offers for one row, the highest counts.
void TakeOffer(SoftwareRow& row, const std::string& offered) {
  if (offered.empty()) return;
  if (row.available.empty() || VersionGreater(offered, row.available)) row.available = offered;
}

}  // namespace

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
    if (HasDeviceRow() && rows_[0].language == language) TakeOffer(rows_[0], available);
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
      } else {
        TakeOffer(row, available);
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
                               const std::string& deviceLanguage, const std::string& deviceVersion,
                               bool interrupted) {
  FillFromInventory(vehicles);
  MergeRow(kDeviceSoftwareName, deviceLanguage, deviceVersion, "", "");
  if (interrupted && HasDeviceRow()) rows_[0].repair = true;
}

void SoftwareTable::FillFromServerList(TaskQueue& pending) {
  // The same result as merging the items one by one, without its cost per
  // row: the vehicle rows are sorted by key (every insert keeps them so), an
  // offer can only update a row with an installed version, and every other
  // item becomes a row after all rows of its key, in arrival order.
  const size_t first = HasDeviceRow() ? 1 : 0;
  std::vector<std::u16string> keys;
  keys.reserve(rows_.size() - first);
  for (size_t r = first; r < rows_.size(); ++r) keys.push_back(Utf8ToUtf16(rows_[r].name));
  TaskItem item;
  if (!std::is_sorted(keys.begin(), keys.end())) {
    // Only an inventory with more device rows than one gets here.
    while (pending.Take(item)) MergeRow(item.name, item.language, "", item.version, "");
    keys.clear();
  }
  std::vector<std::pair<std::u16string, SoftwareRow>> added;
  while (pending.Take(item)) {
    if (item.name.empty() || item.language.empty()) continue;
    std::string lower = AsciiLower(item.name);
    if (lower == kDeviceSoftwareRowName) {
      MergeRow(item.name, item.language, "", item.version, "");
      continue;
    }
    std::u16string key = Utf8ToUtf16(lower);
    const auto [from, to] = std::equal_range(keys.begin(), keys.end(), key);
    bool merged = false;
    for (auto k = from; k != to && !merged; ++k) {
      SoftwareRow& row = rows_[first + static_cast<size_t>(k - keys.begin())];
      if (row.language != item.language || row.installed.empty()) continue;
      TakeOffer(row, item.version);
      merged = true;
    }
    if (!merged) {
      added.emplace_back(std::move(key),
                         SoftwareRow{std::move(lower), item.language, "", item.version, ""});
    }
  }
  if (!added.empty()) {
    std::stable_sort(added.begin(), added.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SoftwareRow> merged;
    merged.reserve(rows_.size() + added.size());
    for (size_t r = 0; r < first; ++r) merged.push_back(std::move(rows_[r]));
    size_t r = 0;
    for (auto& [key, row] : added) {
      // Existing rows of an equal key stay first.
      while (r < keys.size() && !(key < keys[r])) merged.push_back(std::move(rows_[first + r++]));
      merged.push_back(std::move(row));
    }
    while (r < keys.size()) merged.push_back(std::move(rows_[first + r++]));
    rows_ = std::move(merged);
  }
  for (SoftwareRow& row : rows_) {
    row.checked = !row.available.empty() && !row.NeedsConsent();
    row.dimmed = row.available.empty();
  }
}

bool SoftwareTable::SetChecked(size_t row, bool checked, bool consented) {
  if (row >= rows_.size()) return false;
  if (checked && rows_[row].available.empty()) {
    rows_[row].checked = false;
    return false;
  }
  if (checked && rows_[row].NeedsConsent() && !consented) return false;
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
