#include "install/package_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "install/file_io.h"
#include "platform/codepage.h"
#include "platform/directory.h"

namespace zantor {

using install_detail::OpenRegularFile;
using install_detail::PreadFull;
using install_detail::UniqueFd;

namespace {

using install_detail::Le16;
using install_detail::Le32;

// Takes the running value as `x`, so a checksum can continue over several chunks; the first call
// starts from 0.
uint8_t Xor(const uint8_t* p, size_t size, uint8_t x) {
  for (size_t i = 0; i < size; ++i) x ^= p[i];
  return x;
}

// A NUL in the first byte gives an empty code whatever the second byte holds.
std::string CodeOf(const uint8_t* p) {
  std::string code;
  if (p[0] != 0) {
    code.push_back(static_cast<char>(p[0]));
    if (p[1] != 0) code.push_back(static_cast<char>(p[1]));
  }
  return code;
}

// Decodes and checks the 52 fixed bytes; the checksum is checked later.
bool ParseFixed(const uint8_t* p, PackageHeader& header) {
  if (p[0] != 'Q' || p[1] != 'K') return false;
  header.languageCode = CodeOf(p + 2);
  header.checkValue = Le32(p + 4);
  if (header.checkValue < kMinCheckValue) return false;
  header.infoTextUnits.clear();
  for (size_t i = 0; i < kInfoTextUnits; ++i) {
    char16_t unit = static_cast<char16_t>(Le16(p + 8 + 2 * i));
    if (unit == 0) break;
    header.infoTextUnits.push_back(unit);
  }
  header.infoText = Utf16ToUtf8(header.infoTextUnits);
  // The info text fills bytes 8 to 27, ten units of two bytes, so this field starts at 28 and
  // dataLength at 48.
  header.ansiText.assign(reinterpret_cast<const char*>(p + 28), kAnsiTextSize);
  header.dataLength = Le32(p + 48);
  return true;
}

// Reads the checksummed part of a package file; the data block is kept only
// when `keepData`. Returns the header with hasConfig still false.
std::optional<PackageHeader> ReadChecked(int fd, bool keepData) {
  std::array<uint8_t, kPackageFixedSize> fixed{};
  if (!PreadFull(fd, fixed.data(), fixed.size(), 0)) return std::nullopt;
  PackageHeader header;
  if (!ParseFixed(fixed.data(), header)) return std::nullopt;
  uint8_t x = Xor(fixed.data(), fixed.size(), 0);

  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  uint64_t n = header.dataLength;
  // Refuse a claimed block the file cannot hold before reading any of it.
  if (fileSize < kPackageFixedSize + n + 2) return std::nullopt;

  if (keepData) header.dataBlock.resize(n);
  std::array<uint8_t, size_t{64} * 1024> chunk{};
  uint64_t offset = kPackageFixedSize;
  for (uint64_t left = n; left > 0;) {
    size_t part = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
    if (!PreadFull(fd, chunk.data(), part, offset)) return std::nullopt;
    x = Xor(chunk.data(), part, x);
    if (keepData)
      std::memcpy(header.dataBlock.data() + (offset - kPackageFixedSize), chunk.data(), part);
    offset += part;
    left -= part;
  }
  uint8_t tail[2];
  if (!PreadFull(fd, tail, 2, offset)) return std::nullopt;
  if (tail[0] != x) return std::nullopt;
  header.checksum = tail[0];
  header.spareByte = tail[1];
  return header;
}

int SystemCodePage() { return install_detail::SystemAnsiCodePage(); }

}  // namespace

std::optional<PackageHeader> ParsePackageHeader(const uint8_t* data, size_t size) {
  if (data == nullptr || size < kPackageFixedSize) return std::nullopt;
  PackageHeader header;
  if (!ParseFixed(data, header)) return std::nullopt;
  size_t n = header.dataLength;
  // Subtracting from `size` instead of adding to `n` avoids overflow. With 60 bytes in hand, a
  // dataLength of 6 leaves exactly the two tail bytes and passes, while 7 is refused.
  if (header.dataLength > size - kPackageFixedSize || size - kPackageFixedSize - n < 2) {
    return std::nullopt;
  }
  uint8_t x = Xor(data, kPackageFixedSize, 0);
  x = Xor(data + kPackageFixedSize, n, x);
  if (data[kPackageFixedSize + n] != x) return std::nullopt;
  header.dataBlock.assign(data + kPackageFixedSize, data + kPackageFixedSize + n);
  header.checksum = x;
  header.spareByte = data[kPackageFixedSize + n + 1];

  size_t configAt = kPackageFixedSize + n + 2;
  // The check above guarantees configAt <= size, so this subtraction cannot wrap.
  if (size - configAt >= 2) {
    uint16_t length = Le16(data + configAt);
    size_t blockAt = configAt + 2;
    if (size - blockAt >= length) {
      header.hasConfig = true;
      header.configLength = length;
      header.archiveOffset = blockAt + length;
      // An oversized block still gets its length and archiveOffset recorded, so the archive can be
      // located; just its content is left out.
      if (length <= kMaxConfigLength) {
        header.configBlock.assign(reinterpret_cast<const char*>(data + blockAt), length);
      }
    }
  }
  return header;
}

bool ReadPackageHeader(const std::filesystem::path& path, std::string& infoText) {
  UniqueFd fd = OpenRegularFile(path);
  if (!fd.valid()) return false;
  std::optional<PackageHeader> header = ReadChecked(fd.get(), false);
  if (!header) return false;
  infoText = header->infoText;
  return true;
}

std::optional<PackageHeader> LoadPackageHeader(const std::filesystem::path& path) {
  UniqueFd fd = OpenRegularFile(path);
  if (!fd.valid()) return std::nullopt;
  std::optional<PackageHeader> header = ReadChecked(fd.get(), true);
  if (!header) return std::nullopt;
  uint64_t configAt = kPackageFixedSize + uint64_t{header->dataLength} + 2;
  uint8_t lengthBytes[2];
  // A failed read here does not reject the package: the header is returned with hasConfig still
  // false.
  if (PreadFull(fd.get(), lengthBytes, 2, configAt)) {
    uint16_t length = Le16(lengthBytes);
    std::string block(length, '\0');
    // A zero length counts as a configuration block that is present but empty, and needs no read.
    if (length == 0 || PreadFull(fd.get(), block.data(), length, configAt + 2)) {
      header->hasConfig = true;
      header->configLength = length;
      header->archiveOffset = configAt + 2 + length;
      if (length <= kMaxConfigLength) header->configBlock = std::move(block);
    }
  }
  return header;
}

std::string LanguageConfigName(std::string_view languageCode) {
  for (char c : languageCode) {
    // Compared as unsigned, a byte such as 0xE9 passes on to the code page conversion; as a
    // negative char it would fall below 0x20 and be refused.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '/' || c == '\\') return {};
  }
  std::string code = ToUtf8(AsciiUpper(languageCode), SystemCodePage());
  // A byte the code page lacks becomes U+FFFD; never a separator, so the name stays plain.
  if (code.find('/') != std::string::npos) return {};
  return "cfg_" + code + ".ini";
}

std::string PackageLanguageCode(const std::filesystem::path& package) {
  UniqueFd in = OpenRegularFile(package);
  uint8_t start[4];
  if (!in.valid() || !PreadFull(in.get(), start, sizeof start, 0)) return {};
  if (start[0] != 'Q' || start[1] != 'K') return {};
  return CodeOf(start + 2);
}

void WriteLanguageConfig(const std::filesystem::path& package,
                         const std::filesystem::path& folder) {
  UniqueFd in = OpenRegularFile(package);
  if (!in.valid()) return;
  uint8_t fixed[kPackageFixedSize];
  if (!PreadFull(in.get(), fixed, sizeof fixed, 0)) return;
  std::string name = LanguageConfigName(CodeOf(fixed + 2));
  if (name.empty()) return;

  // Read the whole block first: a block outside the format or cut short by
  // the end of the file leaves the folder as it was.
  uint64_t configAt = kPackageFixedSize + uint64_t{Le32(fixed + 48)} + 2;
  uint8_t lengthBytes[2];
  if (!PreadFull(in.get(), lengthBytes, 2, configAt)) return;
  uint16_t length = Le16(lengthBytes);
  if (length > kMaxConfigLength) return;
  std::string block(length, '\0');
  if (length > 0 && !PreadFull(in.get(), block.data(), length, configAt + 2)) return;
  in.Reset();

  // The staging tree is compared without regard to case, as the medium is:
  // an archive's own cfg_en.ini is the file that cfg_EN.ini replaces.
  std::optional<std::string> existing = FindEntryNoCase(folder, name);
  std::filesystem::path target = folder / (existing ? *existing : name);

  // lstat looks at the entry itself, so a symbolic link is seen as a link and left alone, as is a
  // folder of that name.
  struct stat st {};
  bool existed = ::lstat(target.c_str(), &st) == 0;
  if (existed && !S_ISREG(st.st_mode)) return;
  // An existing file may be read-only, which could make the open for writing fail, so the owner's
  // write bit is added first.
  if (existed) ::chmod(target.c_str(), (st.st_mode & 07777) | S_IWUSR);

  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) {
    // Nothing was written, so the file gets back the mode it had before the write bit was added.
    if (existed) ::chmod(target.c_str(), st.st_mode & 07777);
    return;
  }
  WriteAll(out.get(), block.data(), block.size());
  out.Reset();
  // An existing file keeps its other mode bits and loses the three write bits, so 0644 becomes
  // 0444.
  mode_t readOnly = existed ? (st.st_mode & 07777 & ~mode_t{0222}) : mode_t{0444};
  ::chmod(target.c_str(), readOnly);
}

}  // namespace zantor
