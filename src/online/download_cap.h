// The DownLoad folder keeps downloaded packages so that another card, or a
// later run, can use them again; the cap keeps that folder from growing
// without end. The oldest package files go first, and never one the current
// run needs.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zantor {

inline constexpr uint64_t kDefaultDownloadCap = uint64_t{4} << 30;  // 4 GiB
inline constexpr const char* kDownloadCapVariable = "UPDATEZANTOR_DOWNLOAD_CAP";

// "4294967296", "512M", "4G", "300k": bytes, or binary kilo-, mega-, giga- or
// terabytes. Nothing for anything else (empty, signs, blanks, overflow).
std::optional<uint64_t> ParseByteSize(std::string_view text);

// The cap from UPDATEZANTOR_DOWNLOAD_CAP, else the default. A value that is
// not a size is ignored with the default.
uint64_t DownloadCapFromEnvironment();

struct CachedFile {
  std::string name;
  uint64_t size = 0;
  int64_t modified = 0;  // nanoseconds since the epoch
};

// A package file or its partial file: "*.zip" or "*.zip.part", any letter
// case. Nothing else in the folder is ever removed.
bool IsCachedPackage(std::string_view name);

// A package's record ("*.zip.sha256"): removed with its package, or when
// its package is gone.
bool IsDownloadRecord(std::string_view name);

// Which files of `listing` to remove, oldest first, so that the listing's
// total size is within `cap`: only package files that are not in `keep`.
// When removing all of those is not enough, all of them are named.
std::vector<std::string> FilesOverCap(std::vector<CachedFile> listing, uint64_t cap,
                                      const std::set<std::string>& keep);

// The regular files of `folder` (ending in "/").
std::vector<CachedFile> ListCachedFiles(const std::string& folder);

// Removes what FilesOverCap names from `folder`, with their records, and the
// records of packages no longer there; returns the packages removed.
std::vector<std::string> EnforceDownloadCap(const std::string& folder, uint64_t cap,
                                            const std::set<std::string>& keep);

}  // namespace zantor
