// The DownLoad folder's package records over arbitrary bytes: whatever parses
// formats back to the very same bytes, and holds a 64-digit lower-case hash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "online/download_cache_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = zantor::ParseDownloadRecord(text);
  if (!record) return 0;
  if (record->sha256.size() != 64) std::abort();
  if (zantor::FormatDownloadRecord(*record) != text) std::abort();
  return 0;
}
