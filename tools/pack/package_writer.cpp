#include "package_writer.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <vector>

#include "install/entry_plan.h"
#include "install/installer.h"
#include "install/zip_file.h"
#include "platform/codepage.h"
#include "platform/regular_file.h"
#include "platform/shown_text.h"

namespace zantor {

namespace {

namespace fs = std::filesystem;

// The lowest byte goes first whatever the host's byte order: 46 becomes 2e 00 00 00.
void PutLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void PutLe16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

// A FIFO or a device given as a file is refused, never waited on.
bool ReadWhole(const fs::path& path, std::string& out, std::string& error) {
  if (!ReadRegularFile(path, out)) {
    error = "cannot read " + path.string() + " (not a readable regular file)";
    return false;
  }
  return true;
}

// Tests every option before it clears header, so a refused option leaves the caller's string
// untouched. Bytes 0 to 51 hold the magic, language code, check value, info text, ANSI text and
// data length; the data, checksum, spare byte, configuration length and configuration follow.
// VerifyPackage reads the check value at 4 and the data length at 48, so a field that changes size
// must change there too.
bool BuildHeader(const PackOptions& options, std::string& header, std::string& error) {
  const std::string& code = options.languageCode;
  if (code.empty() || code.size() > 2 || !std::all_of(code.begin(), code.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      })) {
    error = "language code must be one or two ASCII letters: \"" + code + "\"";
    return false;
  }
  // The limit counts UTF-16 units, not characters: one outside the Basic Multilingual Plane takes
  // two, so five of them fill the field.
  std::u16string info = Utf8ToUtf16(options.infoText);
  if (info.size() > kInfoTextUnits) {
    error = "info text is longer than 10 UTF-16 units: \"" + options.infoText + "\"";
    return false;
  }
  if (options.ansiText.size() > kAnsiTextSize) {
    error = "ANSI text is longer than 20 bytes";
    return false;
  }
  int64_t checkValue = options.checkValue.value_or(kMinCheckValue);
  // Tested while still 64 bits wide, because the cast to uint32_t below would turn -1 into
  // 4294967295.
  if (checkValue < 0 || checkValue > 0xffffffffLL) {
    error = "check value must lie between 0 and 4294967295";
    return false;
  }
  std::string data;
  if (options.dataFile && !ReadWhole(*options.dataFile, data, error)) return false;
  if (data.size() > 0xffffffffULL) {
    error = "data block is larger than 4 GiB";
    return false;
  }
  std::string config;
  if (options.configFile && !ReadWhole(*options.configFile, config, error)) return false;
  if (config.size() > kMaxConfigLength) {
    error = "language configuration file is larger than 768 bytes (" +
            std::to_string(config.size()) + ")";
    return false;
  }

  header.clear();
  header += "QK";
  header.push_back(code[0]);
  header.push_back(code.size() > 1 ? code[1] : '\0');
  PutLe32(header, static_cast<uint32_t>(checkValue));
  for (size_t i = 0; i < kInfoTextUnits; ++i) PutLe16(header, i < info.size() ? info[i] : 0);
  std::string ansi = options.ansiText;
  ansi.resize(kAnsiTextSize, '\0');
  header += ansi;
  PutLe32(header, static_cast<uint32_t>(data.size()));
  header += data;
  // The XOR runs over everything appended so far, from the magic to the last data byte, so the
  // spare byte and the configuration stay outside the checksum. 'Q' and 'K' alone give 0x51 ^ 0x4b
  // = 0x1a.
  uint8_t x = 0;
  for (char c : header) x ^= static_cast<uint8_t>(c);
  header.push_back(static_cast<char>(x));
  header.push_back('\0');  // spare byte
  PutLe16(header, static_cast<uint16_t>(config.size()));
  header += config;
  return true;
}

struct Item {
  fs::path path;
  std::string name;  // relative, "/" separators, folders end with "/"
};

// Depth-first in name order, so the same folder always gives the same archive.
bool Collect(const fs::path& folder, const std::string& prefix, std::vector<Item>& items,
             std::string& error) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    error = "cannot list " + folder.string() + ": " + ec.message();
    return false;
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const fs::directory_entry& entry : entries) {
    std::string name = prefix + entry.path().filename().string();
    // This test must come first: is_directory and is_regular_file follow links, so a link to a
    // parent folder would send Collect round in circles.
    if (entry.is_symlink(ec)) {
      error = "symbolic links cannot be packed: " + entry.path().string();
      return false;
    }
    if (entry.is_directory(ec)) {
      items.push_back({entry.path(), name + "/"});
      if (!Collect(entry.path(), name + "/", items, error)) return false;
    } else if (entry.is_regular_file(ec)) {
      items.push_back({entry.path(), name});
    } else {
      error = "not a regular file or folder: " + entry.path().string();
      return false;
    }
  }
  return true;
}

void FillTime(const fs::path& path, zip_fileinfo& info, bool folder) {
  struct stat st {};
  std::time_t when = ::stat(path.c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr);
  std::tm local{};
  ::localtime_r(&when, &local);
  // DOS dates in a zip begin in 1980 and tm_year counts from 1900, so anything below 80 becomes 1
  // January 1980.
  if (local.tm_year < 80) local = std::tm{0, 0, 0, 1, 0, 80, 0, 0, 0, 0, nullptr};
  info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
  info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
  info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
  info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
  info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
  info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
  // Unix mode in the high half (host 3), the DOS folder bit in the low one.
  uLong mode = folder ? 040755u : 0100644u;
  // A file gets 0x81a40000, a folder 0x41ed0010.
  info.external_fa = (mode << 16) | (folder ? 0x10u : 0u);
}

// Expects the header to be in the file already. The first failure ends the loop, but an open entry
// and the archive are still closed, and the first error text is kept.
bool WriteArchive(const fs::path& output, const std::vector<Item>& items, std::string& error) {
  // Append after the header: offsets in the archive stay relative to its start.
  zipFile zip = zipOpen64(output.c_str(), APPEND_STATUS_CREATEAFTER);
  if (zip == nullptr) {
    error = "cannot open the archive part of " + output.string();
    return false;
  }
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  for (const Item& item : items) {
    bool folder = item.name.back() == '/';
    zip_fileinfo info{};
    FillTime(item.path, info, folder);
    bool ascii = std::all_of(item.name.begin(), item.name.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    uint64_t size = 0;
    if (!folder) {
      std::error_code ec;
      // The size only decides on zip64 below, which must be settled before data is written. If it
      // cannot be read, file_size returns the largest value, which selects zip64.
      size = fs::file_size(item.path, ec);
    }
    // Files are raw deflate (negative window bits), folders are stored. The made-by value 0x0314
    // names host 3, Unix, and version 2.0, so that readers take the mode in external_fa as a Unix
    // one; flag 0x800 marks a non-ASCII name as UTF-8.
    int rc = zipOpenNewFileInZip4_64(
        zip, item.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, folder ? 0 : Z_DEFLATED,
        folder ? 0 : Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
        nullptr, 0, (3u << 8) | 20u, ascii ? 0u : 0x800u, size >= 0xffffffffULL ? 1 : 0);
    if (rc != ZIP_OK) {
      error = "cannot add " + item.name;
      ok = false;
      break;
    }
    if (!folder) {
      UniqueFd in = OpenRegularFile(item.path);
      if (!in.valid()) {
        error = "cannot read " + item.path.string();
        ok = false;
      }
      while (ok) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          error = "cannot read " + item.path.string();
          ok = false;
        }
        if (got <= 0) break;
        if (zipWriteInFileInZip(zip, buffer.data(), static_cast<unsigned>(got)) != ZIP_OK) {
          error = "cannot write " + item.name + " into the archive";
          ok = false;
        }
      }
    }
    // The close stands before `ok` in the condition so that it also runs after a failed read,
    // while the earlier error text survives.
    if (zipCloseFileInZip(zip) != ZIP_OK && ok) {
      error = "cannot finish " + item.name;
      ok = false;
    }
    if (!ok) break;
  }
  if (zipClose(zip, nullptr) != ZIP_OK && ok) {
    error = "cannot finish the archive";
    ok = false;
  }
  return ok;
}

}  // namespace

bool WritePackage(const PackOptions& options, std::string& error) {
  std::error_code ec;
  if (!fs::is_directory(options.folder, ec)) {
    error = "not a folder: " + options.folder.string();
    return false;
  }
  std::string header;
  if (!BuildHeader(options, header, error)) return false;
  std::vector<Item> items;
  // Listing ends before the part file is created, so a new part file inside the folder is not
  // packed into itself.
  if (!Collect(options.folder, "", items, error)) return false;

  // The part file lies next to the output, so the rename stays within one folder and replaces an
  // old package in one step.
  fs::path part = options.output;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    // Closing before the test brings flush errors into the stream state, and puts the header into
    // the file before zipOpen64 appends to it.
    out.close();
    if (!out) {
      error = "cannot write " + part.string();
      fs::remove(part, ec);
      return false;
    }
  }
  if (!WriteArchive(part, items, error)) {
    fs::remove(part, ec);
    return false;
  }
  fs::rename(part, options.output, ec);
  if (ec) {
    // Built before the cleanup, because remove overwrites ec.
    error =
        "cannot rename " + part.string() + " to " + options.output.string() + ": " + ec.message();
    fs::remove(part, ec);
    return false;
  }
  return true;
}

bool VerifyPackage(const fs::path& path, PackageReport& report, std::string& error) {
  report = PackageReport{};
  UniqueFd in = OpenRegularFile(path);
  struct stat st {};
  if (!in.valid() || ::fstat(in.get(), &st) != 0) {
    error = "cannot open " + path.string() + " (not a readable regular file)";
    return false;
  }
  report.fileSize = static_cast<uint64_t>(st.st_size);
  std::array<uint8_t, kPackageFixedSize> fixed{};
  size_t got = 0;
  while (got < fixed.size()) {
    const ssize_t n = ::read(in.get(), fixed.data() + got, fixed.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < 2 || fixed[0] != 'Q' || fixed[1] != 'K') {
    error = "does not begin with \"QK\"";
    return false;
  }
  if (got < fixed.size()) {
    error = "file ends inside the fixed header (" + std::to_string(report.fileSize) + " bytes)";
    return false;
  }
  uint32_t checkValue = fixed[4] | fixed[5] << 8 | fixed[6] << 16 | uint32_t{fixed[7]} << 24;
  if (checkValue < kMinCheckValue) {
    error = "check value " + std::to_string(checkValue) + " is below 46";
    return false;
  }
  uint64_t n = fixed[48] | fixed[49] << 8 | fixed[50] << 16 | uint64_t{fixed[51]} << 24;
  if (report.fileSize < kPackageFixedSize + n + 2) {
    error = "data block of " + std::to_string(n) + " bytes runs past the end of the file";
    return false;
  }
  std::optional<PackageHeader> header = LoadPackageHeader(path);
  if (!header) {
    error = "checksum does not match";
    return false;
  }
  report.header = *header;
  if (!header->hasConfig) {
    error = "file ends inside the language configuration block";
    return false;
  }
  if (header->configLength > kMaxConfigLength) {
    error = "language configuration block of " + std::to_string(header->configLength) +
            " bytes is larger than 768";
    return false;
  }

  // The refusals the installer makes before unpacking, for the kind of
  // package the archive shows: one with diag.bin or a Vehicles folder is a
  // vehicle's, and the card it goes to compares names as FAT does.
  EntryRules rules;
  rules.kind = PackageKind::kDeviceProgram;
  EntryPlan plan;
  InstallFailure refusal;
  if (PlanEntries(path, rules, plan, refusal) && refusal.error == InstallError::kNone) {
    const bool vehicle = std::any_of(plan.files.begin(), plan.files.end(), [](const auto& file) {
      const fs::path name(file);
      return EqualsNoCase(name.begin()->string(), "Vehicles") ||
             EqualsNoCase(name.filename().string(), "diag.bin");
    });
    if (vehicle) {
      rules.kind = PackageKind::kVehicle;
      PlanEntries(path, rules, plan, refusal);
    }
  }
  const auto shown = [](const std::string& name) { return "\"" + ShownText(name) + "\""; };
  switch (refusal.error) {
    case InstallError::kEntryOutsideFolder:
      error = "archive entry " + shown(refusal.badEntry) + " lies outside " + refusal.ownFolder +
              ", where a vehicle package may write";
      return false;
    case InstallError::kEntriesCollide:
      error = "archive entries " + shown(refusal.badEntry) + " and " + shown(refusal.otherEntry) +
              " would land on one name on the card";
      return false;
    case InstallError::kOverlappingEntries:
      error = "archive entries " + shown(refusal.badEntry) + " and " + shown(refusal.otherEntry) +
              " share bytes of the archive";
      return false;
    case InstallError::kInflatedEntry:
      error = "archive entry " + shown(refusal.badEntry) + " declares " +
              std::to_string(refusal.declaredBytes) + " bytes from " +
              std::to_string(refusal.storedBytes) + " stored (over 1000:1)";
      return false;
    default:
      break;
  }

  // The installer's own reader decides, so both reach the same verdict.
  ExtractStats stats;
  if (!CheckArchive(path, &stats)) {
    error = "no readable zip archive after the header";
    return false;
  }
  report.archiveEntries = stats.entries;
  report.archiveBytes = stats.bytes;
  const std::string entry = "archive entry " + shown(stats.firstBad);
  switch (ArchiveFault(stats)) {
    case InstallError::kNone:
      break;
    case InstallError::kEncryptedEntries:
      error = entry + " is encrypted";
      return false;
    case InstallError::kUnsupportedMethod:
      error = entry + " uses a compression method this program cannot unpack: " +
              CompressionMethodName(stats.method);
      return false;
    default:
      error = std::to_string(stats.damaged + stats.refused) +
              " archive entries are damaged or would be refused, the first " + entry;
      return false;
  }
  if (stats.files == 0) {
    error = "the archive holds no file";
    return false;
  }
  return true;
}

}  // namespace zantor
