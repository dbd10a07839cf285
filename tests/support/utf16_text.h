// Configuration files as a Windows editor saves them in "Unicode".
#pragma once

#include <string>
#include <string_view>

namespace zantor::test {

// The bytes of `text` as a file saved in UTF-16LE with its byte-order mark.
inline std::string Utf16LeText(std::u16string_view text) {
  std::string out = "\xFF\xFE";
  for (char16_t unit : text) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  }
  return out;
}

}  // namespace zantor::test
