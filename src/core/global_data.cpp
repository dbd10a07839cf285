#include "core/global_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "platform/codepage.h"
#include "platform/directory.h"
#include "platform/ini_profile.h"
#include "platform/media_scan.h"
#include "platform/program_paths.h"
#include "platform/regular_file.h"

namespace zantor {

namespace {

constexpr const char* kConfigPath = "Velmora/cfg.ini";
constexpr const char* kVehiclesPath = "Velmora/Vehicles";
constexpr const char* kAccountFile = "cookie.dat";
constexpr size_t kSerialMax = 12;
constexpr size_t kAccountFileMax = 48;
// The name and its CR LF must fit in what LoadAccount reads back.
constexpr size_t kAccountNameMax = kAccountFileMax - 2;

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

ssize_t ReadSome(int fd, char* buffer, size_t size) {
  ssize_t n;
  do {
    n = read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The bytes after "SN=" on the first line that begins with it, at most 12;
// empty when no line does. Reads only up to that line and never keeps more of
// a line than the serial needs, however long the line is.
std::string ScanSerial(int fd) {
  static constexpr std::string_view kPrefix = "SN=";
  std::string head;  // the line's first bytes: the prefix and up to 13 more
  char buffer[4096];
  auto lineEnd = [&] {
    // A bare "SN=" is the serial line too: its serial is empty.
    if (head.size() < kPrefix.size() || head.compare(0, kPrefix.size(), kPrefix) != 0) {
      return false;
    }
    std::string serial = head.substr(kPrefix.size());
    // A CR right before the line end belongs to the CR LF.
    if (!serial.empty() && serial.back() == '\r' && serial.size() <= kSerialMax + 1) {
      serial.pop_back();
    }
    if (serial.size() > kSerialMax) serial.resize(kSerialMax);
    head = std::move(serial);
    return true;
  };
  // The serial line is near the top; a huge file is read no further than
  // the profile reader reads it.
  for (size_t total = 0; total < kProfileFileMax;) {
    ssize_t n = ReadSome(fd, buffer, std::min(sizeof buffer, kProfileFileMax - total));
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    for (ssize_t i = 0; i < n; ++i) {
      char c = buffer[i];
      if (c == '\n') {
        if (lineEnd()) return head;
        head.clear();
        continue;
      }
      if (head.size() < kPrefix.size() + kSerialMax + 1) head += c;
    }
  }
  return lineEnd() ? head : std::string();
}

// Case-insensitive text order of version folder names (letters folded to
// lower case, then byte order).
int CompareNoCase(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca + ('a' - 'A'));
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb + ('a' - 'A'));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// The last two characters (UTF-16 code units) of `stem`.
std::string LastTwoCharacters(std::string_view stem) {
  if (stem.size() <= 2) {
    bool ascii = std::all_of(stem.begin(), stem.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return std::string(stem);
  } else if (static_cast<unsigned char>(stem[stem.size() - 1]) < 0x80 &&
             static_cast<unsigned char>(stem[stem.size() - 2]) < 0x80) {
    return std::string(stem.substr(stem.size() - 2));
  }
  std::u16string wide = Utf8ToUtf16(stem);
  if (wide.size() > 2) wide.erase(0, wide.size() - 2);
  return Utf16ToUtf8(wide);
}

// Medium files and the account file are 8-bit text in the code page of the
// system's default language.
int SystemCodePage(const Services& services) {
  return AnsiCodePageOf(services.languages.systemLanguage);
}

bool HasEntryNoCase(const std::vector<DirEntry>& entries, std::string_view name) {
  return std::any_of(entries.begin(), entries.end(), [&](const DirEntry& entry) {
    return !entry.isDirectory && EqualsNoCase(entry.name, name);
  });
}

}  // namespace

Services SystemServices() {
  Services services;
  services.listMediaRoots = [] { return ListMediaRoots(); };
  services.languages = SystemLanguages();
  services.isLanguageInstalled = [](uint16_t id) { return IsLanguageInstalled(id); };
  services.secrets = std::shared_ptr<SecretStore>(MakeLibsecretStore());
  services.programFolder = ExecutableFolder();
  services.accountFolder = StartupWorkingDirectory();
  return services;
}

CGlobalData::CGlobalData(Services services) : services_(std::move(services)) {
  services_.programFolder = WithSlash(services_.programFolder);
  services_.accountFolder = WithSlash(services_.accountFolder);
  auto installed = services_.isLanguageInstalled;
  if (!installed) installed = [](uint16_t) { return true; };
  languageModules.ScanModuleFolders(CLanguageModules::ModuleFolders(services_.programFolder),
                                    installed);
}

bool CGlobalData::Initialize() {
  moduleFolder = services_.programFolder;
  const LocaleLanguages& languages = services_.languages;
  if (!languageModules.SelectModule(
          {languages.systemUiLanguage, languages.userLanguage, languages.systemLanguage})) {
    return false;
  }
  languageId = languageModules.currentLanguage;
  ScanDevices();
  LoadAccount();
  return true;
}

std::string CGlobalData::LoadString(unsigned id, const std::string& fallback) const {
  return languageModules.LoadString(id).value_or(fallback);
}

// ---------------------------------------------------------------------------
// Device locator

void CGlobalData::ScanDevices() {
  deviceList.clear();
  if (!services_.listMediaRoots) return;
  for (const std::string& root : services_.listMediaRoots()) AddDevice(root);
}

bool CGlobalData::AddDevice(const std::string& root) {
  if (root.empty()) return false;
  // A FIFO or a device named cfg.ini is no medium; it is never waited on.
  UniqueFd file = OpenRegularFile(ResolveNoCase(root, kConfigPath));
  if (!file.valid()) return false;
  std::string serial = ScanSerial(file.get());
  // The rest of the program keeps C strings of it; a NUL ends the serial.
  if (size_t nul = serial.find('\0'); nul != std::string::npos) serial.resize(nul);
  deviceList.push_back(DeviceInfo{WithSlash(root), ToUtf8(serial, SystemCodePage(services_))});
  return true;
}

std::string CGlobalData::GetDeviceRoot(const std::string& serial) const {
  for (const DeviceInfo& device : deviceList) {
    if (device.serial == serial) return device.root;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Device configuration

void CGlobalData::ReadDeviceConfig() {
  std::string language = "cn";
  std::string version = "V01.00";
  // No medium of that serial: the defaults, never a path relative to the
  // working directory.
  std::string root = GetDeviceRoot(deviceSerial);
  if (!root.empty()) {
    std::filesystem::path file = ResolveNoCase(root, kConfigPath);
    int codePage = SystemCodePage(services_);
    std::string value = GetProfileText(file, "CFG_INFO", "language", "cn", codePage);
    if (!value.empty()) language = value;
    value = GetProfileText(file, "VERSION", "SW", "V01.00", codePage);
    if (!value.empty()) version = value;
  }
  deviceLanguage = AsciiUpper(language);
  deviceVersion = AsciiUpper(version);
}

// ---------------------------------------------------------------------------
// Installed inventory

namespace {

// Takes the language of an interrupted installation out of its version: the
// files there are partial.
void DropInterrupted(std::vector<VehicleInfo>& vehicles, const JournalEntry& entry) {
  if (entry.version.empty()) return;
  for (VehicleInfo& vehicle : vehicles) {
    if (vehicle.name != entry.name) continue;
    bool changed = false;
    for (auto it = vehicle.versions.begin(); it != vehicle.versions.end();) {
      std::vector<std::string>& codes = it->second;
      if (EqualsNoCase(it->first, entry.version) && std::erase(codes, entry.language) > 0) {
        changed = true;
      }
      it = codes.empty() ? vehicle.versions.erase(it) : std::next(it);
    }
    if (!changed) continue;
    vehicle.languages.clear();
    for (const auto& [version, codes] : vehicle.versions) {
      for (const std::string& code : codes) {
        std::string& highest = vehicle.languages[code];
        if (highest.empty() || CompareNoCase(version, highest) > 0) highest = version;
      }
    }
  }
  std::erase_if(vehicles, [](const VehicleInfo& vehicle) { return vehicle.versions.empty(); });
}

}  // namespace

void CGlobalData::RefreshInventory(const std::string& serial) {
  vehicles.clear();
  journal = Journal{};
  std::string root = GetDeviceRoot(serial);
  if (root.empty()) return;
  ScanVehicleFolders(ResolveNoCase(root, kVehiclesPath).string());
  journal = ReadJournal(root);
  for (const JournalEntry& entry : journal.entries) DropInterrupted(vehicles, entry);

  // Names order as their bytes in the ANSI code page of the thread's locale.
  int codePage = AnsiCodePageOf(services_.languages.userLanguage);
  std::vector<std::pair<std::string, VehicleInfo>> keyed;
  keyed.reserve(vehicles.size());
  for (VehicleInfo& vehicle : vehicles) {
    std::string key = FromUtf8(vehicle.name, codePage);
    keyed.emplace_back(std::move(key), std::move(vehicle));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  vehicles.clear();
  for (auto& [key, vehicle] : keyed) vehicles.push_back(std::move(vehicle));
}

void CGlobalData::ScanVehicleFolders(const std::string& folder) {
  const std::filesystem::path base(folder);
  for (const DirEntry& vehicleEntry : ListDirectory(base)) {
    if (!vehicleEntry.isDirectory) continue;
    const std::filesystem::path vehicleFolder = base / vehicleEntry.name;
    const std::vector<DirEntry> vehicleListing = ListDirectory(vehicleFolder);
    if (!HasEntryNoCase(vehicleListing, "ICON.BMP") &&
        !HasEntryNoCase(vehicleListing, "ICON_CN.BMP")) {
      continue;  // not a vehicle
    }

    VehicleInfo record;
    record.name = AsciiLower(vehicleEntry.name);
    for (const DirEntry& versionEntry : vehicleListing) {
      if (!versionEntry.isDirectory) continue;
      const std::vector<DirEntry> files = ListDirectory(vehicleFolder / versionEntry.name);
      if (!HasEntryNoCase(files, "diag.bin")) continue;  // not an installed version

      const std::string& version = versionEntry.name;
      for (const DirEntry& file : files) {
        if (file.isDirectory || file.name.empty() || file.name[0] == '.') continue;
        size_t dot = file.name.rfind('.');
        if (dot == std::string::npos) continue;
        std::string_view extension = std::string_view(file.name).substr(dot + 1);
        if (extension.size() < 2 || !EqualsNoCase(extension, "ini")) continue;
        std::string code =
            AsciiUpper(LastTwoCharacters(std::string_view(file.name).substr(0, dot)));
        if (code.empty()) continue;

        record.versions[version].push_back(code);
        std::string& highest = record.languages[code];
        if (highest.empty() || CompareNoCase(version, highest) > 0) highest = version;
      }
    }
    if (!record.versions.empty()) vehicles.push_back(std::move(record));
  }
}

// ---------------------------------------------------------------------------
// Stored account

void CGlobalData::LoadAccount() {
  const std::filesystem::path path = services_.accountFolder + kAccountFile;
  UniqueFd file = OpenRegularFile(path);
  if (!file.valid()) return;
  std::string bytes(kAccountFileMax, '\0');
  size_t length = 0;
  while (length < kAccountFileMax) {
    ssize_t n = ReadSome(file.get(), bytes.data() + length, kAccountFileMax - length);
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  bytes.resize(length);
  if (size_t nul = bytes.find('\0'); nul != std::string::npos) bytes.resize(nul);

  std::string text = ToUtf8(bytes, SystemCodePage(services_));
  size_t crlf = text.find("\r\n");
  if (crlf == std::string::npos) return;
  userName = text.substr(0, crlf);
  // The older form kept the password behind the name.
  password = text.substr(crlf + 2);
  if (password.empty() && !userName.empty() && services_.secrets) {
    password = services_.secrets->Lookup(userName).value_or(std::string());
  }
}

bool CGlobalData::SaveAccount() {
  std::string bytes = FromUtf8(userName, SystemCodePage(services_));
  // A name that LoadAccount could not give back whole would store a wrong
  // account: keep the file (and the stored password) as they are.
  if (bytes.size() > kAccountNameMax || bytes.find('\0') != std::string::npos ||
      bytes.find("\r\n") != std::string::npos) {
    return false;
  }
  bytes += "\r\n";

  const std::string path = services_.accountFolder + kAccountFile;
  // A read-only file is not replaced.
  if (access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0) return false;
  // Write beside it and rename, so a failed write leaves the old file whole.
  const std::string temporary = path + ".new";
  bool written = false;
  for (int attempt = 0; attempt < 2 && !written; ++attempt) {
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) continue;
    UniqueFd out(fd);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    written = done == bytes.size() && fsync(fd) == 0;
  }
  if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }

  if (services_.secrets) services_.secrets->Store(userName, password);
  return true;
}

CGlobalData& theGlobalData() {
  static CGlobalData instance(SystemServices());
  return instance;
}

}  // namespace zantor
