// A minizip reader handle over buffered positional reads. minizip's default
// file functions seek and read in small pieces (several times per entry);
// these serve its reads from two large windows, one of which usually holds
// the central directory while the other streams entry data. A window near the
// end of the file ends with the file, so the search for the end records and
// the central directory of an ordinary archive take one read.
#pragma once

#include <minizip/unzip.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace zantor {

class ZipFile {
 public:
  // Opens the archive at the end of `path` (leading bytes such as a package
  // header are skipped by minizip). Null when it is not a readable archive.
  // `windowBytes` is the size of each of the two read windows.
  static std::unique_ptr<ZipFile> Open(const std::filesystem::path& path,
                                       size_t windowBytes = 1 << 20);
  ~ZipFile();
  ZipFile(const ZipFile&) = delete;
  ZipFile& operator=(const ZipFile&) = delete;

  unzFile handle() const { return handle_; }

  // The current entry's information and its full stored name (never cut).
  bool CurrentEntry(unz_file_info64& info, std::string& name);

  struct Source;  // the buffered file behind the handle

 private:
  ZipFile();
  std::unique_ptr<Source> source_;
  unzFile handle_ = nullptr;
};

}  // namespace zantor
