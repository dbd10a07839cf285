// Package headers come from downloads and from folders the user picks.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "install/package_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<zantor::PackageHeader> header = zantor::ParsePackageHeader(data, size);
  // Refusing the input is a valid result; the checks below apply to headers the parser accepted.
  if (!header) return 0;
  if (header->infoTextUnits.size() > zantor::kInfoTextUnits) __builtin_trap();
  if (header->dataBlock.size() != header->dataLength) __builtin_trap();
  if (header->hasConfig) {
    if (header->archiveOffset > size) __builtin_trap();
    // A length above kMaxConfigLength is exempt: the block need not match it then.
    if (header->configLength <= zantor::kMaxConfigLength &&
        header->configBlock.size() != header->configLength) {
      __builtin_trap();
    }
  }
  std::string name = zantor::LanguageConfigName(header->languageCode);
  // The language code comes from the input, and a '/' in the name could lead out of its folder.
  if (name.find('/') != std::string::npos) __builtin_trap();
  return 0;
}
