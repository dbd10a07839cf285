#include "online/net_progress_text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace zantor {
namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (length > 0) {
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

std::string DownloadProgressText(const ProgressWords& words, const SoftwareRow& row,
                                 int64_t received, int64_t downloadSize, int64_t elapsedSeconds,
                                 int64_t present) {
  if (elapsedSeconds > 0) {
    const int64_t fetched = std::max<int64_t>(received - present, 0);
    const double rate = static_cast<double>(fetched / elapsedSeconds) / 1000.0;
    return Format("%s %s_%s_%s %s! %s:%.2f KB", words.downloading.c_str(), row.name.c_str(),
                  row.available.c_str(), row.language.c_str(), words.package.c_str(),
                  words.speed.c_str(), rate);
  }
  // Byte counts are 64 bits wide so packages beyond 2 GB still read right.
  return Format("%s %s_%s %s!%s:%" PRId64 "/%" PRId64 " B", words.downloading.c_str(),
                row.name.c_str(), row.available.c_str(), words.package.c_str(),
                words.received.c_str(), received, downloadSize);
}

std::string CountText(const std::string& label, int count) {
  return Format("%s:%d", label.c_str(), count);
}

std::string InstallingText(const std::string& package, const std::string& label,
                           const std::string& suffix) {
  return Format("%s %s %s", package.c_str(), label.c_str(), suffix.c_str());
}

}  // namespace zantor
