#include "online/softinfo_parser.h"

#include "platform/codepage.h"

namespace zantor {
namespace {

bool StartsWithHtmlTag(std::string_view window) {
  if (window.size() < 6 || window[0] != '<' || window[5] != '>') return false;
  return EqualsNoCase(window.substr(1, 4), "html");
}

// A field that would turn the package file name into another path.
bool IsUnsafeField(const std::string& field) {
  return field == "." || field == ".." || field.find('/') != std::string::npos ||
         field.find('\\') != std::string::npos;
}

// Every ANSI code page keeps ASCII as it is; only other bytes need iconv.
std::string ConvertField(const std::string& bytes, int codePage) {
  for (unsigned char c : bytes) {
    if (c >= 0x80) return ToUtf8(bytes, codePage);
  }
  return bytes;
}

bool IsPlOrCn(const std::string& language) { return language == "PL" || language == "CN"; }

}  // namespace

bool AcceptSoftInfoRecord(const std::string& name, const std::string& version,
                          const std::string& language, const std::string& deviceLanguage) {
  if (name.empty() || version.empty() || language.empty()) return false;
  if (IsUnsafeField(name) || IsUnsafeField(version) || IsUnsafeField(language)) return false;
  if (name == "TarnisDisplay") return false;
  if (name == "Update Tool" || name == "update tool") return false;
  if (name == "ZuvuvoDora") {
    if (language == deviceLanguage) return true;
    return !IsPlOrCn(language) && !IsPlOrCn(deviceLanguage);
  }
  return true;
}

SoftInfoResult ParseSoftInfo(std::string_view data, const std::string& deviceLanguage,
                             int codePage) {
  SoftInfoResult result;
  size_t start = 0;
  while (start < data.size()) {
    std::string_view window = data.substr(start, kSoftInfoWindow);
    if (StartsWithHtmlTag(window)) {
      result.htmlReply = true;
      return result;
    }
    std::string fields[3];
    int commas = 0;
    size_t next = std::string_view::npos;  // just after the last ";" of the window
    for (size_t i = 0; i < window.size(); ++i) {
      const char c = window[i];
      if (c == ',') {
        ++commas;
      } else if (c == ';') {
        if (!fields[0].empty() && !fields[1].empty() && !fields[2].empty()) {
          TaskItem item;
          item.name = ConvertField(fields[0], codePage);
          item.version = AsciiUpper(ConvertField(fields[1], codePage));
          item.language = ConvertField(fields[2], codePage);
          if (AcceptSoftInfoRecord(item.name, item.version, item.language, deviceLanguage)) {
            result.items.push_back(std::move(item));
          }
        }
        for (auto& field : fields) field.clear();
        commas = 0;
        next = i + 1;
      } else if (commas < 3) {
        fields[commas].push_back(c);
      }
    }
    if (next != std::string_view::npos) {
      start += next;
      continue;
    }
    // No ";" in the window. At the end of the data this is an unfinished
    // record, which is ignored. A full window is one record too long for the
    // window scheme: skip it whole, up to and including its ";".
    if (window.size() < kSoftInfoWindow) break;
    const size_t semicolon = data.find(';', start + window.size());
    if (semicolon == std::string_view::npos) break;
    start = semicolon + 1;
  }
  return result;
}

}  // namespace zantor
