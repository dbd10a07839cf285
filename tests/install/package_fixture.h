// Builders for package files and zip archives used by the install tests:
// headers written byte by byte (independent of our packer), archives written
// by Python's zipfile and by Info-ZIP zip, and packages made by our packer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/file_bytes.h"

namespace zantor::test {

struct HeaderFields {
  std::string magic = "QK";
  std::string languageCode = "en";  // two bytes are written, NUL-padded
  uint32_t checkValue = 46;
  std::u16string infoText = u"Benz";  // NUL-padded to 10 units
  std::string ansiText;               // NUL-padded to 20 bytes
  std::string dataBlock;
  std::optional<uint8_t> checksum;  // computed when not given
  uint8_t spareByte = 0;
  std::optional<uint16_t> configLength;  // configBlock.size() when not given
  std::string configBlock;
};

// The header and both blocks, ready for an archive to be appended.
std::string HeaderBytes(const HeaderFields& fields = {});

struct ZipEntry {
  ZipEntry(std::string name_, std::string data_, bool deflate_ = true, bool utf8Flag_ = false,
           std::optional<uint32_t> externalAttr_ = std::nullopt)
      : name(std::move(name_)),
        data(std::move(data_)),
        deflate(deflate_),
        utf8Flag(utf8Flag_),
        externalAttr(externalAttr_) {}

  std::string name;  // stored bytes as they are
  std::string data;
  bool deflate;
  bool utf8Flag;
  std::optional<uint32_t> externalAttr;  // default: 0100644 (or a folder's) << 16
  std::string extra{};                   // extra field bytes, in both headers
  uint64_t zeros = 0;                    // zero bytes appended to data
};

// An Info-ZIP Unicode path extra field (0x7075) giving `utf8` as the name of
// an entry stored as `stored` (its CRC-32 goes into the field; `crcOf`, when
// given, is hashed instead, making a field that belongs to another name).
std::string UnicodePathField(std::string_view stored, std::string_view utf8,
                             std::optional<std::string_view> crcOf = std::nullopt);

// Points the central directory record of `name` at the local header of
// `other`, so that the two entries share their data.
bool ShareData(std::string& zip, std::string_view name, std::string_view other);

// An archive written by Python's zipfile.
std::string PythonZip(const std::vector<ZipEntry>& entries);
// An archive of `folder`'s content written by Info-ZIP zip (zip -r).
std::string InfoZip(const std::filesystem::path& folder);

// Flips one bit of the byte `offset` bytes after the first occurrence of
// `marker` in `bytes`; false when the marker is missing.
bool FlipAfter(std::string& bytes, std::string_view marker, size_t offset = 0);
// Sets the uncompressed size in the central directory record of `name`.
bool PatchCentralSize(std::string& bytes, std::string_view name, uint32_t size);

// Random bytes (deterministic for a seed) and compressible text.
std::string RandomBytes(size_t size, uint32_t seed);
std::string TextBytes(size_t size, uint32_t seed);

// A package at `output` made by our packer from `files` (relative path ->
// content), with `titleConfig` as its language configuration block.
std::filesystem::path PackFiles(const std::vector<std::pair<std::string, std::string>>& files,
                                const std::filesystem::path& output,
                                const std::string& languageCode = "en",
                                const std::string& infoText = "Benz",
                                std::string_view titleConfig = "[VER_INFO]\r\ntitle=Benz\r\n");

// Every regular file below `folder`, as relative path -> content.
std::vector<std::pair<std::string, std::string>> TreeFiles(const std::filesystem::path& folder);

// Folders and files directly below `folder`, names only, sorted.
std::vector<std::string> Names(const std::filesystem::path& folder);

// Owner/group/other permission bits of a file.
unsigned ModeOf(const std::filesystem::path& path);

}  // namespace zantor::test
