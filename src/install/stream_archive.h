// Unpacking a package while it is still being written: its entries are read
// in the order of their local headers from the growing file, each checked
// by its size and CRC-32 as it comes out. Whether the archive is what the
// stream made of it is known only once the file is whole and its central
// directory agrees (DirectoryAgrees).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "install/growing_file.h"
#include "install/installer.h"

namespace zantor {

struct StreamedEntry {
  std::string path;     // as SafeEntryName gives it ("dir/" for a folder, "" for "./")
  uint64_t offset = 0;  // of its local header, from the archive's start
  uint64_t packed = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
  uint16_t method = 0;
};

enum class StreamOutcome {
  kWhole,      // every entry up to the central directory came out intact
  kFallBack,   // the archive holds what this pass does not read (data descriptors,
               // other methods, encryption, names it cannot place, repeated
               // names, anything but a local header or the directory next)
  kEnded,      // the file ended not whole (a cut or failed download)
  kCancelled,  // `cancelled` said so
  kFailed,     // an entry did not come out intact (its data, or its write)
};

struct StreamResult {
  StreamOutcome outcome = StreamOutcome::kFailed;
  uint64_t archiveOffset = 0;  // where the archive begins, past the package header
  std::vector<StreamedEntry> entries;
  bool outOfSpace = false;
};

struct StreamHooks {
  // Each file once it came out intact, with its index into `files`.
  std::function<void(size_t file, const std::string& path)> fileOut;
  // Each piece of unpacked data as it is written.
  std::function<void(uint64_t piece)> onBytes;
};

// Reads the package header and then the archive's entries from `file` as
// it grows, writing the files below `target` (which must exist; no name
// leaves it, no link is followed). `files` gets every file that came out,
// with the size and CRC-32 of its local header. Stops at the central
// directory's first record.
StreamResult StreamArchive(GrowingFile& file, const std::filesystem::path& target,
                           std::vector<ArchiveFile>& files, const StreamHooks& hooks,
                           const std::function<bool()>& cancelled);

// Whether the central directory of the whole package at `path` lists just
// the streamed entries, in the same order, with the same names, sizes,
// CRC-32s, methods and distances between their local headers, and nothing
// the unpacker would refuse (links, encryption, data descriptors).
bool DirectoryAgrees(const std::filesystem::path& path, const StreamResult& streamed);

namespace install_detail {
// Makes every folder of `relative` below the folder `targetFd` (the last
// part too when `includeLast`); only plain folders are made, so no link
// can be met on the way.
bool MakeParents(int targetFd, const std::string& relative, bool includeLast,
                 std::unordered_set<std::string>& made);
}  // namespace install_detail

}  // namespace zantor
