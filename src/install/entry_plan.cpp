#include "install/entry_plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <unordered_map>

#include "install/file_io.h"
#include "install/zip_file.h"
#include "platform/codepage.h"

namespace zantor {

using install_detail::UniqueFd;

namespace {

constexpr unsigned long kGeneralUtf8Flag = 0x800;
constexpr const char* kVehiclesFolder = "Vehicles";

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::vector<std::string> Parts(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Upper case by the C library's Unicode tables, as the FAT family's upcase
// table maps names; ASCII case alone without a UTF-8 locale.
std::string UpperCase(const std::string& name) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8 == nullptr || IsAscii(name)) return AsciiUpper(name);
  std::u16string units = Utf8ToUtf16(name);
  for (char16_t& unit : units) {
    if (unit >= 0xD800 && unit <= 0xDFFF) continue;  // outside the BMP: left as it is
    const wint_t upper = ::towupper_l(static_cast<wint_t>(unit), utf8);
    if (upper <= 0xFFFF) unit = static_cast<char16_t>(upper);
  }
  return Utf16ToUtf8(units);
}

// One path component as the medium tells names apart.
std::string NameKey(const std::string& part, bool caseBlind) {
  if (!caseBlind) return AsciiUpper(part);
  // The FAT family drops trailing dots and spaces from a name.
  std::string trimmed = part;
  while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.pop_back();
  return UpperCase(trimmed);
}

bool SamePart(const std::string& a, const std::string& b) { return UpperCase(a) == UpperCase(b); }

// Whether an entry of `parts` (a folder entry when `folder`) stays where
// its kind of package may write; `own` gets the folder it must stay in.
bool InItsFolder(const std::vector<std::string>& parts, bool folder, const EntryRules& rules,
                 std::string& own) {
  if (rules.kind == PackageKind::kDeviceProgram) return true;
  std::vector<std::string> allowed{kVehiclesFolder};
  if (!rules.ownVehicle.empty()) allowed.push_back(rules.ownVehicle);
  own.clear();
  for (const std::string& part : allowed) own += part + "/";
  for (size_t i = 0; i < allowed.size(); ++i) {
    // A folder on the way there (Vehicles/ itself) makes nothing else.
    if (i == parts.size()) return folder;
    if (!SamePart(parts[i], allowed[i])) return false;
  }
  // A file must lie below the folder; the folder itself may be named.
  return parts.size() > allowed.size() || folder;
}

// An entry as a message shows it: its decoded name, or its stored bytes when
// those did not decode (two such names may decode alike).
std::string ShownName(const std::string& stored, const std::string& decoded) {
  return decoded.find("\xEF\xBF\xBD") != std::string::npos && !IsAscii(stored) ? stored : decoded;
}

struct Range {
  uint64_t begin = 0;
  uint64_t end = 0;
  std::string name;
};

bool Refuse(InstallFailure& failure, InstallError error, std::string entry,
            std::string other = {}) {
  failure.error = error;
  failure.badEntry = std::move(entry);
  failure.otherEntry = std::move(other);
  return true;
}

}  // namespace

bool IsRootEntryName(std::string_view name) {
  return !name.empty() && name.find_first_not_of("./") == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name.front() == '.';
}

std::string EntryNameUtf8(const std::string& stored, unsigned long flag,
                          const std::string& unicodeName) {
  if ((flag & kGeneralUtf8Flag) != 0 || IsAscii(stored)) return stored;
  if (!unicodeName.empty()) return unicodeName;
  return ToUtf8(stored, install_detail::SystemAnsiCodePage());
}

bool PlanEntries(const std::filesystem::path& archive, const EntryRules& rules, EntryPlan& plan,
                 InstallFailure& failure) {
  plan = EntryPlan{};
  failure.error = InstallError::kNone;
  std::unique_ptr<ZipFile> zip = ZipFile::Open(archive);
  if (!zip) return false;
  if (unzGoToFirstFile(zip->handle()) != UNZ_OK) return true;
  std::vector<Range> ranges;
  // Names on the medium (one key per path) -> the entry that claims it.
  std::unordered_map<std::string, std::string> files;
  std::unordered_map<std::string, std::string> folders;
  do {
    unz_file_info64 info{};
    std::string stored;
    std::string unicode;
    uint64_t localOffset = 0;
    // A record that cannot be read is the unpacker's to report.
    if (!zip->CurrentEntry(info, stored, &localOffset, &unicode)) break;
    const std::string name = EntryNameUtf8(stored, info.flag, unicode);
    const std::string shown = ShownName(stored, name);
    if (const std::optional<uint64_t> data = zip->DataStart(localOffset)) {
      ranges.push_back({localOffset, *data + info.compressed_size, shown});
    }
    if (IsRootEntryName(name) || stored.find('\0') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      continue;
    }
    std::optional<std::string> path = SafeEntryName(name);
    if (!path) continue;
    const bool folder = path->back() == '/';
    if (folder) path->pop_back();
    const std::vector<std::string> parts = Parts(*path);
    if (parts.empty()) continue;
    if (!InItsFolder(parts, folder, rules, failure.ownFolder)) {
      return Refuse(failure, InstallError::kEntryOutsideFolder, shown);
    }
    std::string key;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) key += '/';
      key += NameKey(parts[i], rules.caseBlind);
      if (i + 1 == parts.size() && !folder) break;
      if (const auto file = files.find(key); file != files.end()) {
        return Refuse(failure, InstallError::kEntriesCollide, file->second, shown);
      }
      folders.try_emplace(key, shown);
    }
    if (folder) continue;
    if (const auto other = folders.find(key); other != folders.end()) {
      return Refuse(failure, InstallError::kEntriesCollide, other->second, shown);
    }
    if (const auto [other, fresh] = files.try_emplace(key, shown); !fresh) {
      return Refuse(failure, InstallError::kEntriesCollide, other->second, shown);
    }
    const uint64_t size = info.uncompressed_size;
    const uint64_t packed = info.compressed_size;
    if (size > kBombMinBytes && static_cast<unsigned __int128>(packed) * kBombRatio < size) {
      failure.declaredBytes = size;
      failure.storedBytes = packed;
      return Refuse(failure, InstallError::kInflatedEntry, shown);
    }
    plan.declaredBytes =
        size > UINT64_MAX - plan.declaredBytes ? UINT64_MAX : plan.declaredBytes + size;
    plan.files.push_back(*path);
  } while (unzGoToNextFile(zip->handle()) == UNZ_OK);

  // Members share no byte: a second entry over the first's data would make
  // a small archive unpack to many times its size.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const Range& a, const Range& b) { return a.begin < b.begin; });
  for (size_t i = 1, reach = 0; i < ranges.size(); ++i) {
    if (ranges[i].begin < ranges[reach].end) {
      return Refuse(failure, InstallError::kOverlappingEntries, ranges[reach].name, ranges[i].name);
    }
    if (ranges[i].end > ranges[reach].end) reach = i;
  }
  return true;
}

bool NamesCaseBlind(const std::filesystem::path& folder) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) == 0) {
    constexpr long kMsdos = 0x4d44;
    constexpr long kExfat = 0x2011BAB0;
    if (fs.f_type == kMsdos || fs.f_type == kExfat) return true;
  }
  std::filesystem::path named = folder;
  while (named.has_relative_path() && !named.has_filename()) named = named.parent_path();
  const std::string name = named.filename().string();
  std::string other = name;
  for (char& c : other) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (other == name) return false;
  UniqueFd parent(::open(named.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return false;
  struct stat st {};
  if (::fstatat(parent.get(), other.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // Found: the same folder under another spelling, unless a second entry of
  // that exact name is listed beside it.
  const int listFd = ::dup(parent.get());
  if (listFd < 0) return false;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return false;
  }
  bool listed = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (other == entry->d_name) listed = true;
  }
  ::closedir(dir);
  return !listed;
}

uint64_t BytesAlreadyThere(const std::filesystem::path& device, const EntryPlan& plan) {
  // Folders opened one name at a time, never through a link: a link on the
  // card must not make host files count as the card's.
  std::unordered_map<std::string, UniqueFd> folders;
  folders.emplace("", UniqueFd(::open(device.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  const std::function<int(const std::string&)> folderFd = [&](const std::string& folder) -> int {
    if (const auto known = folders.find(folder); known != folders.end()) return known->second.get();
    const size_t slash = folder.rfind('/');
    const int parent = folderFd(slash == std::string::npos ? "" : folder.substr(0, slash));
    const std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    UniqueFd fd;
    if (parent >= 0) {
      fd =
          UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    const int result = fd.get();
    folders.emplace(folder, std::move(fd));
    return result;
  };
  uint64_t bytes = 0;
  for (const std::string& file : plan.files) {
    const size_t slash = file.rfind('/');
    const int parent = folderFd(slash == std::string::npos ? "" : file.substr(0, slash));
    struct stat st {};
    if (parent >= 0 &&
        ::fstatat(parent, file.c_str() + (slash == std::string::npos ? 0 : slash + 1), &st,
                  AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      bytes += static_cast<uint64_t>(st.st_size);
    }
  }
  return bytes;
}

}  // namespace zantor
