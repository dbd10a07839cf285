// The texts the online update view draws while a run goes on. The words come
// from the language module; only the formats are fixed here.
#pragma once

#include <cstdint>
#include <string>

#include "online/software_table.h"

namespace zantor {

struct ProgressWords {
  std::string downloading;  // string 213
  std::string package;      // string 214
  std::string received;     // string 215
  std::string speed;        // string 216
};

// name_available_language of a row: the package a run fetches for it.
std::string PackageLabel(const SoftwareRow& row);

// The status line of a download. Once a second has passed it shows the rate
// ("%s %s_%s_%s %s! %s:%.2f KB": whole bytes per second over 1000); before
// that the bytes received ("%s %s_%s %s!%s:%d/%d B"). `present` bytes were
// there before the transfer (a continued partial file): they count as
// received but not towards the rate.
std::string DownloadProgressText(const ProgressWords& words, const SoftwareRow& row,
                                 int64_t received, int64_t downloadSize, int64_t elapsedSeconds,
                                 int64_t present = 0);

// "%s:%d": a label and a count (packages queued, packages installed).
std::string CountText(const std::string& label, int count);

// "%s %s %s": string 214, the package label, string 222.
std::string InstallingText(const std::string& package, const std::string& label,
                           const std::string& suffix);

}  // namespace zantor
