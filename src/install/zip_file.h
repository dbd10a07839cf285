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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

  // The current entry's information and its full stored name (never cut),
  // with the zip64 sizes resolved from the record's own bytes: minizip 1.1
  // compares them with a 64-bit -1 and so misses them on 64-bit systems.
  // `localOffset` (optional) gets where its local header starts.
  // `unicodeName` (optional) gets the UTF-8 name of an Info-ZIP Unicode path
  // extra field (0x7075) whose CRC-32 matches the stored name; it is left
  // empty when there is no such field.
  bool CurrentEntry(unz_file_info64& info, std::string& name, uint64_t* localOffset = nullptr,
                    std::string* unicodeName = nullptr);

  // Where the data of the member whose local header is at `localOffset`
  // begins (past the header, its name and its extra field), counted like
  // localOffset; nothing when the header cannot be read.
  std::optional<uint64_t> DataStart(uint64_t localOffset);

  // What ReadEntry needs of an entry, from CurrentEntry.
  struct Member {
    uint64_t localOffset = 0;
    uint64_t packedSize = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
    uint16_t method = 0;  // stored (0) or deflated (8)
  };
  enum class ReadResult { kIntact, kDamaged, kStopped };
  // Unpacks a member by zlib, handing each piece to `sink` (false stops the
  // read: kStopped). kIntact only when exactly `size` bytes with the
  // directory's CRC-32 came out. minizip's reader is bound to the sizes it
  // misreads, so members are read here.
  ReadResult ReadEntry(const Member& member,
                       const std::function<bool(const char* data, size_t size)>& sink);

  struct Source;  // the buffered file behind the handle

 private:
  ZipFile();
  std::unique_ptr<Source> source_;
  unzFile handle_ = nullptr;
  std::vector<char> packed_;    // compressed input of ReadEntry
  std::vector<char> unpacked_;  // its output
};

}  // namespace zantor
