// The software list reply (SoftInfo.txt): records "name,version,language;"
// read in windows of 1024 bytes, with the filters of the online update.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/task_queue.h"

namespace zantor {

inline constexpr size_t kSoftInfoWindow = 1024;
// A list beyond either bound is refused rather than read.
inline constexpr uint64_t kSoftInfoMaxBytes = uint64_t{4} * 1024 * 1024;
inline constexpr size_t kSoftInfoMaxRecords = 100'000;

struct SoftInfoResult {
  bool htmlReply = false;       // a window began with "<html>" (any case)
  bool tooManyRecords = false;  // more than the record bound
  std::vector<TaskItem> items;  // accepted records, in list order (row -1)
};

// The parser fed piece by piece as the list arrives; it holds no more than
// the piece being fed and the unread rest of a window.
class SoftInfoStream {
 public:
  SoftInfoStream(std::string deviceLanguage, int codePage, size_t maxRecords = kSoftInfoMaxRecords);
  // False once the list is refused (HTML reply, too many records): feeding
  // more is useless.
  bool Feed(std::string_view data);
  // The end of the list: its last, shorter window.
  void Finish();
  SoftInfoResult& result() { return result_; }

 private:
  bool Refused() const { return result_.htmlReply || result_.tooManyRecords; }
  // Reads the window at the start of pending_ and drops what it used.
  // False when it cannot go on (no ";" in a short window).
  bool ReadWindow();
  bool SkipRecord();
  void TakeRecord(std::string (&fields)[3]);

  const std::string deviceLanguage_;
  const int codePage_;
  const size_t maxRecords_;
  size_t records_ = 0;
  std::string pending_;
  size_t start_ = 0;       // where the next window starts in pending_
  bool skipping_ = false;  // dropping an overlong record up to its ";"
  SoftInfoResult result_;
};

// Parses the saved list. Fields are taken as bytes of `codePage` and come back
// as UTF-8; versions are upper-cased. `deviceLanguage` is the medium's program
// language (upper case) that decides which device base software is offered.
// Records naming a file outside the DownLoad folder ("/", "\", "." or "..")
// are dropped, as are records with a control character in a field. A record longer than a window is
// skipped up to its ";". Pure: safe on any input.
SoftInfoResult ParseSoftInfo(std::string_view data, const std::string& deviceLanguage,
                             int codePage);

// True when a record with these (converted) fields is offered online.
bool AcceptSoftInfoRecord(const std::string& name, const std::string& version,
                          const std::string& language, const std::string& deviceLanguage);

}  // namespace zantor
