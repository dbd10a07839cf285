// The software list reply (SoftInfo.txt): records "name,version,language;"
// read in windows of 1024 bytes, with the filters of the online update.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/task_queue.h"

namespace zantor {

inline constexpr size_t kSoftInfoWindow = 1024;

struct SoftInfoResult {
  bool htmlReply = false;       // a window began with "<html>" (any case)
  std::vector<TaskItem> items;  // accepted records, in list order (row -1)
};

// Parses the saved list. Fields are taken as bytes of `codePage` and come back
// as UTF-8; versions are upper-cased. `deviceLanguage` is the medium's program
// language (upper case) that decides which device base software is offered.
// Records naming a file outside the DownLoad folder ("/", "\", "." or "..")
// are dropped. A record longer than a window is skipped up to its ";".
// Pure: safe on any input.
SoftInfoResult ParseSoftInfo(std::string_view data, const std::string& deviceLanguage,
                             int codePage);

// True when a record with these (converted) fields is offered online.
bool AcceptSoftInfoRecord(const std::string& name, const std::string& version,
                          const std::string& language, const std::string& deviceLanguage);

}  // namespace zantor
