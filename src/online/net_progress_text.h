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
  std::string doneOfTotal;  // "%1 of %2"
  std::string timeLeft;     // "%1 left"
  std::string minutes;      // "%1 min %2 s"
  std::string seconds;      // "%1 s"
  std::string waiting;      // "Waiting for the server (%1 s)…"
};

// name_available_language of a row: the package a run fetches for it.
std::string PackageLabel(const SoftwareRow& row);

// Seconds as "%1 min %2 s" from a minute on, else "%1 s".
std::string HumanDuration(const ProgressWords& words, int64_t seconds);

// The rate only counts once it has run this long; before, time left is a guess.
inline constexpr int64_t kSteadyRateSeconds = 3;
// After this long without a byte the rate no longer says anything: the line
// says that the program waits for the server instead.
inline constexpr int64_t kStallNoticeSeconds = 5;

// The status line of a download: the package, once the rate is steady the
// time left (first, so that a narrow box never hides it), the bytes received
// of the whole ("4.1 MB of 20.0 MB"), and once a second has passed the rate
// ("2.0 MB/s"). `present` bytes were there before the transfer (a continued
// partial file): they count as received but not towards the rate. When no
// byte has come for `stalledSeconds` >= kStallNoticeSeconds, the rate and
// the time left give way to `words.waiting`.
std::string DownloadProgressText(const ProgressWords& words, const SoftwareRow& row,
                                 int64_t received, int64_t downloadSize, int64_t elapsedSeconds,
                                 int64_t present = 0, int64_t stalledSeconds = 0);

// "Waiting for the server (7 s)…" from `waiting` ("%1" the seconds).
std::string WaitingText(const std::string& waiting, int64_t stalledSeconds);

// A row's status while its package is under way: "45% Downloading".
std::string RowPercentText(const std::string& status, int percent);

// How far a download of `size` bytes has got, 0 to 100 (0 when the size is unknown).
int DownloadPercent(int64_t received, int64_t size);

// "%s: %d": a label and a count (packages queued, packages installed).
std::string CountText(const std::string& label, int count);

// "%s %s %s": string 214, the package label, string 222.
std::string InstallingText(const std::string& package, const std::string& label,
                           const std::string& suffix);

}  // namespace zantor
