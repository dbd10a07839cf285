#include "online/net_progress_text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "core/size_text.h"
#include "install/installer.h"
#include "install/run_outcome.h"

namespace zantor {
namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring call uses up `args`, so the writing call needs its own copy.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (length > 0) {
    // One byte more for the terminator vsnprintf writes, cut off again below; a negative length,
    // meaning an error, leaves the text empty.
    out.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<size_t>(length));
  }
  va_end(again);
  return out;
}

}  // namespace

std::string PackageLabel(const SoftwareRow& row) {
  return row.name + "_" + row.available + "_" + row.language;
}

std::string HumanDuration(const ProgressWords& words, int64_t seconds) {
  seconds = std::max<int64_t>(seconds, 0);
  if (seconds >= 60) {
    return FormatText(words.minutes, {std::to_string(seconds / 60), std::to_string(seconds % 60)});
  }
  return FormatText(words.seconds, {std::to_string(seconds)});
}

std::string WaitingText(const std::string& waiting, int64_t stalledSeconds) {
  return FormatText(waiting, {std::to_string(std::max<int64_t>(stalledSeconds, 0))});
}

std::string DownloadProgressText(const ProgressWords& words, const SoftwareRow& row,
                                 int64_t received, int64_t downloadSize, int64_t elapsedSeconds,
                                 int64_t present, int64_t stalledSeconds) {
  const uint64_t done = static_cast<uint64_t>(std::max<int64_t>(received, 0));
  const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(downloadSize, 0));
  const std::string head = words.downloading + " " + PackageLabel(row) + " " + words.package + "! ";
  const std::string bytes = FormatText(words.doneOfTotal, {SizeText(done), SizeText(size)});
  if (stalledSeconds >= kStallNoticeSeconds) {
    return head + bytes + ", " + WaitingText(words.waiting, stalledSeconds);
  }
  if (elapsedSeconds <= 0) return head + bytes;
  const int64_t fetched = std::max<int64_t>(received - present, 0);
  const int64_t rate = fetched / elapsedSeconds;
  const std::string rateText = RateText(static_cast<uint64_t>(rate));
  if (elapsedSeconds >= kSteadyRateSeconds && rate > 0 && size > done) {
    const int64_t left = static_cast<int64_t>((size - done + static_cast<uint64_t>(rate) - 1) /
                                              static_cast<uint64_t>(rate));
    return head + FormatText(words.timeLeft, {HumanDuration(words, left)}) + ", " + bytes + ", " +
           rateText;
  }
  return head + bytes + ", " + rateText;
}

std::string RowPercentText(const std::string& status, int percent) {
  // The figure first: a cell too narrow for the words still shows it.
  return Format("%d%% %s", std::clamp(percent, 0, 100), status.c_str());
}

int DownloadPercent(int64_t received, int64_t size) {
  if (size <= 0 || received <= 0) return 0;
  if (received >= size) return 100;
  return static_cast<int>(
      ScaledShare(static_cast<uint64_t>(received), static_cast<uint64_t>(size), 100));
}

std::string CountText(const std::string& label, int count) {
  return Format("%s: %d", label.c_str(), count);
}

std::string InstallingText(const std::string& package, const std::string& label,
                           const std::string& suffix) {
  return Format("%s %s %s", package.c_str(), label.c_str(), suffix.c_str());
}

}  // namespace zantor
