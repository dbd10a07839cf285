// The software list reply comes from the network: the parser must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "online/softinfo_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks the device language and code page, so both filters
  // and both conversions are reached.
  static const char* const kLanguages[] = {"EN", "CN", "PL", "DE"};
  static const int kCodePages[] = {1252, 936};
  const unsigned selector = size > 0 ? data[0] : 0;
  const auto result =
      zantor::ParseSoftInfo(input, kLanguages[selector & 3], kCodePages[(selector >> 2) & 1]);
  for (const auto& item : result.items) {
    if (item.name.empty() || item.version.empty() || item.language.empty()) __builtin_trap();
    for (const std::string* field : {&item.name, &item.version, &item.language}) {
      if (field->find('/') != std::string::npos || field->find('\\') != std::string::npos ||
          *field == "." || *field == "..")
        __builtin_trap();
    }
  }
  return 0;
}
