#include "core/size_text.h"

#include <cstdio>
#include <limits>

namespace zantor {
namespace {

constexpr uint64_t kKilo = 1024;
constexpr uint64_t kMega = kKilo * kKilo;

// "1234567" -> "1,234,567".
std::string Grouped(uint64_t value) {
  std::string digits = std::to_string(value);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string Magnitude(uint64_t bytes) {
  if (bytes == 0) return "0 KB";
  // Kilobytes rounded up, so that a few bytes are never "0 KB".
  const uint64_t kilobytes = bytes / kKilo + (bytes % kKilo != 0 ? 1 : 0);
  if (kilobytes < kKilo) return std::to_string(kilobytes) + " KB";
  // Tenths of a megabyte, rounded to the nearest.
  const uint64_t tenths = bytes / kMega * 10 + ((bytes % kMega) * 10 + kMega / 2) / kMega;
  return Grouped(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

}  // namespace

std::string SizeText(uint64_t bytes) { return Magnitude(bytes); }

std::string SizeText(int64_t bytes) {
  if (bytes >= 0) return Magnitude(static_cast<uint64_t>(bytes));
  const uint64_t missing = bytes == std::numeric_limits<int64_t>::min()
                               ? uint64_t{1} << 63
                               : static_cast<uint64_t>(-bytes);
  return "-" + Magnitude(missing);
}

std::string RateText(uint64_t bytesPerSecond) { return Magnitude(bytesPerSecond) + "/s"; }

}  // namespace zantor
