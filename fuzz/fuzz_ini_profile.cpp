// Profile lookups over arbitrary file contents. The input is the section name,
// a newline, the key, a newline, then the file text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ini_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\n');
  const std::string_view section = input.substr(0, first);
  input = first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
  const size_t second = input.find('\n');
  const std::string_view key = input.substr(0, second);
  const std::string_view text =
      second == std::string_view::npos ? std::string_view() : input.substr(second + 1);

  const auto value = zantor::FindProfileValue(text, section, key);
  if (value && value->size() > zantor::kProfileValueMax) std::abort();
  return 0;
}
