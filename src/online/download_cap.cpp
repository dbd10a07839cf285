#include "online/download_cap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "online/download_cache_record.h"
#include "online/package_lock.h"
#include "platform/directory.h"

namespace zantor {
namespace {

bool EndsWithNoCase(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  // Leaves both views equally long, which the three-iterator std::equal below relies on.
  text.remove_prefix(text.size() - tail.size());
  return std::equal(text.begin(), text.end(), tail.begin(), [](char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(a) == lower(b);
  });
}

// The package file of a package or of its partial file.
std::string PackageOf(const std::string& name) {
  return EndsWithNoCase(name, ".part") ? name.substr(0, name.size() - 5) : name;
}

}  // namespace

std::optional<uint64_t> ParseByteSize(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int shift = 0;
  switch (text.back()) {
    case 'k':
    case 'K':
      shift = 10;
      break;
    case 'm':
    case 'M':
      shift = 20;
      break;
    case 'g':
    case 'G':
      shift = 30;
      break;
    case 't':
    case 'T':
      shift = 40;
      break;
    default:
      break;
  }
  if (shift != 0) text.remove_suffix(1);
  // A lone suffix such as "k" has no digits left here and is no size.
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so value * 10 + digit cannot wrap.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // The shift must not push bits out: 16777215T fits, while 16777216T would be 2^64 and is
  // refused.
  if (value > (UINT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}

uint64_t DownloadCapFromEnvironment() {
  const char* text = std::getenv(kDownloadCapVariable);
  if (text == nullptr) return kDefaultDownloadCap;
  return ParseByteSize(text).value_or(kDefaultDownloadCap);
}

bool IsCachedPackage(std::string_view name) {
  return EndsWithNoCase(name, ".zip") || EndsWithNoCase(name, ".zip.part");
}

bool IsDownloadRecord(std::string_view name) {
  return name.ends_with(kDownloadRecordSuffix) &&
         IsCachedPackage(name.substr(0, name.size() - std::strlen(kDownloadRecordSuffix)));
}

std::vector<std::string> FilesOverCap(std::vector<CachedFile> listing, uint64_t cap,
                                      const std::set<std::string>& keep) {
  // Every listed file counts towards the total, even those the loop below may not remove.
  uint64_t total = 0;
  for (const CachedFile& file : listing) total += file.size;
  // Oldest first; the name settles equal times so the choice is the same every run.
  std::sort(listing.begin(), listing.end(), [](const CachedFile& a, const CachedFile& b) {
    return a.modified != b.modified ? a.modified < b.modified : a.name < b.name;
  });
  std::vector<std::string> remove;
  for (const CachedFile& file : listing) {
    // With a cap of 10 and sizes 6, 5, 4 from oldest to newest, removing the 6 brings 15 down to 9
    // and the rest stay.
    if (total <= cap) break;
    if (!IsCachedPackage(file.name) || keep.contains(file.name)) continue;
    remove.push_back(file.name);
    total -= file.size;
  }
  return remove;
}

std::vector<CachedFile> ListCachedFiles(const std::string& folder) {
  std::vector<CachedFile> files;
  for (const DirEntry& entry : ListDirectory(folder)) {
    struct stat st {};
    // lstat: a link is never followed out of the folder, nor counted.
    if (::lstat((folder + entry.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back(
        CachedFile{entry.name, static_cast<uint64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  }
  return files;
}

std::vector<std::string> EnforceDownloadCap(const std::string& folder, uint64_t cap,
                                            const std::set<std::string>& keep) {
  const std::vector<CachedFile> listing = ListCachedFiles(folder);
  std::set<std::string> present;
  for (const CachedFile& file : listing) present.insert(file.name);
  // A package whose lock someone holds is being fetched or looked at by
  // another download (another card's, another program's): it stays. The
  // locks of the others are held until their files are gone.
  std::set<std::string> kept = keep;
  std::map<std::string, PackageLock> locks;
  for (const CachedFile& file : listing) {
    if (!IsCachedPackage(file.name) || kept.contains(file.name)) continue;
    const std::string package = PackageOf(file.name);
    if (!locks.contains(package)) {
      PackageLock lock = PackageLock::TryTake(folder + package);
      if (lock.held()) locks.emplace(package, std::move(lock));
    }
    if (!locks.contains(package)) kept.insert(file.name);
  }
  std::vector<std::string> removed;
  for (const std::string& name : FilesOverCap(listing, cap, kept)) {
    if (::unlink((folder + name).c_str()) == 0) {
      removed.push_back(name);
      present.erase(name);
    }
  }
  // A record goes with its package, and one whose package is gone (the
  // installer removes a package it refuses) is of no use.
  for (const CachedFile& file : listing) {
    const std::string& name = file.name;
    if (!IsDownloadRecord(name)) continue;
    const std::string package = name.substr(0, name.size() - std::strlen(kDownloadRecordSuffix));
    if (!present.contains(package)) ::unlink((folder + name).c_str());
  }
  // So is a lock whose package and partial file are both gone; it is
  // removed under the lock, so no one waits on a file that is no more.
  for (const CachedFile& file : listing) {
    if (!IsPackageLock(file.name)) continue;
    const std::string package =
        file.name.substr(0, file.name.size() - std::strlen(kPackageLockSuffix));
    if (present.contains(package) || present.contains(package + ".part")) continue;
    auto held = locks.find(package);
    if (held == locks.end()) {
      PackageLock lock = PackageLock::TryTake(folder + package);
      if (!lock.held()) continue;
      held = locks.emplace(package, std::move(lock)).first;
    }
    // Looked at again under the lock: a download may have begun meanwhile.
    struct stat st {};
    if (::lstat((folder + package).c_str(), &st) == 0 ||
        ::lstat((folder + package + ".part").c_str(), &st) == 0) {
      continue;
    }
    held->second.RemoveFile();
  }
  return removed;
}

}  // namespace zantor
