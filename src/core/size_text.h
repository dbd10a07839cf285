// The one way every program shows a size: megabytes with one decimal, and
// kilobytes below one megabyte (units of 1024). A non-empty file is never
// "0 KB": a few bytes show as "1 KB".
#pragma once

#include <cstdint>
#include <string>

namespace zantor {

// "315.0 MB", "1,024.0 MB", "512 KB", "1 KB", "0 KB" (0 bytes only). A negative
// count (space missing) keeps its sign: "-165.0 MB".
std::string SizeText(int64_t bytes);
std::string SizeText(uint64_t bytes);

// A transfer rate: SizeText of the bytes per second with "/s".
std::string RateText(uint64_t bytesPerSecond);

}  // namespace zantor
