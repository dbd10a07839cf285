#include "online/softinfo_parser.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/codepage.h"

namespace zantor {
namespace {

bool StartsWithHtmlTag(std::string_view window) {
  if (window.size() < 6 || window[0] != '<' || window[5] != '>') return false;
  return EqualsNoCase(window.substr(1, 4), "html");
}

// A field that would turn the package file name into another path.
// A control character (ESC, CR, LF, BEL, ...) would end up in a file name.
bool IsUnsafeField(const std::string& field) {
  if (field == "." || field == "..") return true;
  for (unsigned char c : field) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return true;
  }
  return false;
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

SoftInfoStream::SoftInfoStream(std::string deviceLanguage, int codePage, size_t maxRecords)
    : deviceLanguage_(std::move(deviceLanguage)), codePage_(codePage), maxRecords_(maxRecords) {}

void SoftInfoStream::TakeRecord(std::string (&fields)[3]) {
  if (fields[0].empty() || fields[1].empty() || fields[2].empty()) return;
  if (++records_ > maxRecords_) {
    result_.tooManyRecords = true;
    return;
  }
  TaskItem item;
  item.name = ConvertField(fields[0], codePage_);
  item.version = AsciiUpper(ConvertField(fields[1], codePage_));
  item.language = ConvertField(fields[2], codePage_);
  if (AcceptSoftInfoRecord(item.name, item.version, item.language, deviceLanguage_)) {
    result_.items.push_back(std::move(item));
  }
}

bool SoftInfoStream::ReadWindow() {
  const std::string_view window = std::string_view(pending_).substr(start_, kSoftInfoWindow);
  if (StartsWithHtmlTag(window)) {
    result_.htmlReply = true;
    return false;
  }
  std::string fields[3];
  int commas = 0;
  size_t next = std::string_view::npos;  // just after the last ";" of the window
  for (size_t i = 0; i < window.size() && !result_.tooManyRecords; ++i) {
    const char c = window[i];
    if (c == ',') {
      ++commas;
    } else if (c == ';') {
      TakeRecord(fields);
      for (auto& field : fields) field.clear();
      commas = 0;
      next = i + 1;
    } else if (commas < 3) {
      fields[commas].push_back(c);
    }
  }
  if (result_.tooManyRecords) return false;
  if (next != std::string_view::npos) {
    start_ += next;
    return true;
  }
  // No ";" in the window. At the end of the data this is an unfinished
  // record, which is ignored. A full window is one record too long for the
  // window scheme: skip it whole, up to and including its ";".
  if (window.size() < kSoftInfoWindow) return false;
  start_ += kSoftInfoWindow;
  skipping_ = true;
  return true;
}

// Drops the skipped record's rest; false when its ";" has not come yet.
bool SoftInfoStream::SkipRecord() {
  const size_t semicolon = pending_.find(';', start_);
  if (semicolon == std::string::npos) {
    pending_.clear();
    start_ = 0;
    return false;
  }
  start_ = semicolon + 1;
  skipping_ = false;
  return true;
}

bool SoftInfoStream::Feed(std::string_view data) {
  if (Refused()) return false;
  pending_.append(data);
  while (!skipping_ || SkipRecord()) {
    if (pending_.size() - start_ < kSoftInfoWindow) break;
    if (!ReadWindow()) break;
  }
  pending_.erase(0, start_);
  start_ = 0;
  return !Refused();
}

void SoftInfoStream::Finish() {
  while (!skipping_ && start_ < pending_.size() && ReadWindow()) {
  }
  pending_.clear();
  start_ = 0;
}

SoftInfoResult ParseSoftInfo(std::string_view data, const std::string& deviceLanguage,
                             int codePage) {
  SoftInfoStream stream(deviceLanguage, codePage, SIZE_MAX);
  stream.Feed(data);
  stream.Finish();
  return std::move(stream.result());
}

}  // namespace zantor
