#include "package_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "package_writer.h"
#include "support/exfat_medium.h"
#include "support/temp_dir.h"

namespace zantor::test {

namespace fs = std::filesystem;

namespace {

void Le16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void Le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    out.push_back(digits[u >> 4]);
    out.push_back(digits[u & 15]);
  }
  return out;
}

}  // namespace

// Lays out a header field by field. Fixed-width fields are cut or padded with zeros, so the
// offsets hold for any input. The optional checksum and configLength replace the computed values,
// which allows headers that contradict themselves.
std::string HeaderBytes(const HeaderFields& f) {
  std::string out = f.magic.substr(0, 2);
  out.resize(2, '\0');
  std::string code = f.languageCode.substr(0, 2);
  code.resize(2, '\0');
  out += code;
  Le32(out, f.checkValue);
  for (size_t i = 0; i < 10; ++i) Le16(out, i < f.infoText.size() ? f.infoText[i] : 0);
  std::string ansi = f.ansiText.substr(0, 20);
  ansi.resize(20, '\0');
  out += ansi;
  Le32(out, static_cast<uint32_t>(f.dataBlock.size()));
  out += f.dataBlock;
  // The XOR covers what has been written so far, from the magic to the end of the data block.
  // Spare byte, config length and config block come later and are not protected by it.
  uint8_t x = 0;
  for (char c : out) x ^= static_cast<uint8_t>(c);
  out.push_back(static_cast<char>(f.checksum.value_or(x)));
  out.push_back(static_cast<char>(f.spareByte));
  Le16(out, f.configLength.value_or(static_cast<uint16_t>(f.configBlock.size())));
  out += f.configBlock;
  return out;
}

std::string PythonZip(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  fs::path output = dir.path() / "out.zip";
  std::string recipe = "{\"output\": \"" + output.string() + "\", \"entries\": [";
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    if (i > 0) recipe += ", ";
    recipe += "{\"name\": \"" + Hex(e.name) + "\", \"data\": \"" + Hex(e.data) + "\"";
    recipe += std::string(", \"deflate\": ") + (e.deflate ? "true" : "false");
    recipe += std::string(", \"utf8\": ") + (e.utf8Flag ? "true" : "false");
    if (e.externalAttr) recipe += ", \"attr\": " + std::to_string(*e.externalAttr);
    if (!e.extra.empty()) recipe += ", \"extra\": \"" + Hex(e.extra) + "\"";
    if (e.zeros != 0) recipe += ", \"zeros\": " + std::to_string(e.zeros);
    recipe += "}";
  }
  recipe += "]}";
  WriteBytes(dir.path() / "recipe.json", recipe);
  int rc = RunProgram({"python3", std::string(ZANTOR_SOURCE_DIR) + "/tests/install/make_zip.py",
                       (dir.path() / "recipe.json").string()});
  if (rc != 0) throw std::runtime_error("make_zip.py failed");
  return ReadBytes(output);
}

std::string UnicodePathField(std::string_view stored, std::string_view utf8,
                             std::optional<std::string_view> crcOf) {
  const std::string_view hashed = crcOf ? *crcOf : stored;
  const uint32_t crc = static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(hashed.data()), hashed.size()));
  const size_t size = 5 + utf8.size();
  std::string field = {'\x75', '\x70', static_cast<char>(size & 0xFF), static_cast<char>(size >> 8),
                       '\x01'};
  for (int i = 0; i < 4; ++i) field.push_back(static_cast<char>(crc >> (8 * i)));
  field.append(utf8);
  return field;
}

bool ShareData(std::string& zip, std::string_view name, std::string_view other) {
  const auto record = [&](std::string_view wanted) -> size_t {
    for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos;
         at = zip.find("PK\x01\x02", at + 1)) {
      if (at + 46 > zip.size()) break;
      const size_t length =
          static_cast<unsigned char>(zip[at + 28]) | static_cast<unsigned char>(zip[at + 29]) << 8;
      if (zip.compare(at + 46, length, wanted) == 0 && length == wanted.size()) return at;
    }
    return std::string::npos;
  };
  const size_t to = record(name);
  const size_t from = record(other);
  if (to == std::string::npos || from == std::string::npos) return false;
  zip.replace(to + 42, 4, zip.substr(from + 42, 4));
  return true;
}

std::string InfoZip(const fs::path& folder) {
  TempDir dir;
  // The archive lies in its own folder, so zip does not meet its own output while walking the
  // tree.
  fs::path output = dir.path() / "out.zip";
  // zip stores names relative to the working folder; -D leaves folder entries out.
  std::string command = "cd '" + folder.string() + "' && zip -q -r -D '" + output.string() + "' .";
  int rc = RunProgram({"sh", "-c", command});
  if (rc != 0) throw std::runtime_error("zip failed");
  return ReadBytes(output);
}

// The offset counts from the start of the marker's first occurrence, not from its end. False means
// the bytes are unchanged, because the marker is missing or the position lies past the end.
bool FlipAfter(std::string& bytes, std::string_view marker, size_t offset) {
  size_t at = bytes.find(marker);
  if (at == std::string::npos || at + offset >= bytes.size()) return false;
  bytes[at + offset] = static_cast<char>(bytes[at + offset] ^ 0x01);
  return true;
}

// Overwrites the uncompressed size in one central directory record and leaves the local header
// alone, so the two disagree afterwards. Returns false if no record has that name.
bool PatchCentralSize(std::string& bytes, std::string_view name, uint32_t size) {
  const std::string signature("PK\x01\x02", 4);
  for (size_t at = bytes.find(signature); at != std::string::npos;
       at = bytes.find(signature, at + 4)) {
    // The fixed part of a record is 46 bytes, with the size at 24, the name length at 28 and the
    // name right behind it.
    if (at + 46 > bytes.size()) break;
    auto u = [&](size_t i) { return static_cast<uint8_t>(bytes[at + i]); };
    size_t nameLength = u(28) | u(29) << 8;
    // compare clips a length that runs past the end of the data, so the second test rejects a
    // cut-off record whose remainder happens to equal the name.
    if (bytes.compare(at + 46, nameLength, name) == 0 && nameLength == name.size()) {
      for (int i = 0; i < 4; ++i) bytes[at + 24 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
      return true;
    }
  }
  return false;
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on any platform. Such
// data hardly compresses.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// The counterpart that compresses well. The last word is cut to reach the exact size.
std::string TextBytes(size_t size, uint32_t seed) {
  static const char* words[] = {"engine ", "sensor ", "value=", "12.5\n", "[SECTION]\n",
                                "brake ",  "ABS ",    "fault ", "P0301 ", "code "};
  std::mt19937 gen(seed);
  std::string out;
  while (out.size() < size) out += words[gen() % 10];
  out.resize(size);
  return out;
}

// Directory order is unspecified, so the list is sorted, and relative paths let trees in different
// places compare equal. Empty folders leave no trace in it.
std::vector<std::pair<std::string, std::string>> TreeFiles(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files.emplace_back(fs::relative(entry.path(), folder).string(), ReadBytes(entry.path()));
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Lists one level, folders included. A missing folder gives an empty list instead of an exception.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Returns 0 if stat fails, the same as for a file without any permission bits. Symbolic links are
// followed.
unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::filesystem::path PackFiles(const std::vector<std::pair<std::string, std::string>>& files,
                                const std::filesystem::path& output,
                                const std::string& languageCode, const std::string& infoText,
                                std::string_view titleConfig) {
  TempDir work;
  const std::filesystem::path source = work.path() / "source";
  std::filesystem::create_directories(source);
  for (const auto& [path, content] : files) WriteFile(source / path, content);
  // Lies beside the source folder, not in it, so it reaches the header without becoming an archive
  // entry.
  const std::filesystem::path config = work.path() / "config.ini";
  WriteBytes(config, titleConfig);
  PackOptions options;
  options.languageCode = languageCode;
  options.infoText = infoText;
  options.configFile = config;
  options.folder = source;
  options.output = output;
  std::filesystem::create_directories(output.parent_path());
  std::string error;
  // An ASSERT macro would need a void function, so a failure is recorded here and the path is
  // returned all the same.
  EXPECT_TRUE(WritePackage(options, error)) << error;
  return output;
}

}  // namespace zantor::test
