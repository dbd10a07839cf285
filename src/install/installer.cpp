#include "install/installer.h"

#include <sys/stat.h>

#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "install/file_io.h"
#include "install/package_header.h"
#include "online/message_target.h"
#include "online/messages.h"
#include "platform/codepage.h"
#include "platform/directory.h"
#include "platform/ini_profile.h"
#include "platform/volume.h"

namespace zantor {

InstallVariant LocalInstallVariant(std::function<void(int64_t fileBytes)> onFileCopied) {
  return InstallVariant{"ZuvuvoDora", nullptr, std::move(onFileCopied)};
}

InstallVariant OnlineInstallVariant(MessageTarget& target) {
  MessageTarget* to = &target;
  return InstallVariant{
      "/zuvuvodora",
      [to](int64_t totalBytes) { to->Post(WM_INSTALL_PROGRESS, INSTALL_TOTAL, totalBytes); },
      [to](int64_t fileBytes) { to->Post(WM_INSTALL_PROGRESS, INSTALL_FILE_COPIED, fileBytes); }};
}

namespace {

// Removes the staging folder on every way out.
class StagingFolder {
 public:
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
  ~StagingFolder() { RemoveTree(path_); }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string BaseName(const std::filesystem::path& package) {
  std::string name = package.filename().string();
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// The Velmora folder as it is spelt on the medium.
std::filesystem::path DeviceFolderOnMedium(const std::string& deviceFolder) {
  std::filesystem::path folder(deviceFolder);
  while (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec) || !folder.has_parent_path()) return folder;
  return ResolveNoCase(folder.parent_path(), folder.filename());
}

bool SameFileSystem(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0 || sa.st_dev == sb.st_dev;
}

bool Install(const std::filesystem::path& package, const std::string& deviceFolder,
             const std::string& deviceSerial, const InstallVariant& variant) {
  std::filesystem::path device = DeviceFolderOnMedium(deviceFolder);
  // A device medium always has its Velmora folder. Without it the medium is
  // gone (a pulled card leaves its empty mount point) and nothing is written.
  std::error_code ec;
  if (!std::filesystem::is_directory(device, ec)) return false;
  std::filesystem::path created = MakePrivateFolder("updatezantor-" + BaseName(package));
  if (created.empty()) return false;
  StagingFolder staging(created);

  ExtractStats stats;
  if (!ExtractArchive(package, staging.path(), &stats)) return false;
  bool ok = stats.Intact();

  const std::string& marker = variant.marker;
  if (!marker.empty() && package.string().find(marker) != std::string::npos) {
    std::filesystem::path config;
    if (FindFileInTree(staging.path(), "cfg.ini", config)) {
      std::string serial = FromUtf8(deviceSerial, install_detail::SystemAnsiCodePage());
      if (!WriteProfileString(config, "SN", "SN", serial)) return false;
    }
  } else {
    std::filesystem::path diag;
    if (FindFileInTree(staging.path(), "diag.bin", diag)) {
      WriteLanguageConfig(package, diag.parent_path());
    }
  }

  if (variant.onTotal) variant.onTotal(static_cast<int64_t>(TreeSize(staging.path())));
  if (!CopyTree(staging.path(), device, variant.onFileCopied)) ok = false;
  if (SameFileSystem(staging.path(), device)) {
    // Gone before the flush, so its files need not be written out.
    RemoveTree(staging.path());
    if (!SyncFileSystem(device)) ok = false;
  } else {
    // Removing staging and flushing the medium wait on different disks.
    std::thread remover;
    try {
      remover = std::thread([&staging] { RemoveTree(staging.path()); });
    } catch (const std::system_error&) {
      RemoveTree(staging.path());
    }
    if (!SyncFileSystem(device)) ok = false;
    if (remover.joinable()) remover.join();
  }
  return ok;
}

}  // namespace

bool InstallPackage(const std::filesystem::path& package, const std::string& deviceFolder,
                    const std::string& deviceSerial, const InstallVariant& variant) {
  try {
    return Install(package, deviceFolder, deviceSerial, variant);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace zantor
