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
  InstallVariant variant;
  variant.marker = "ZuvuvoDora";
  variant.onFileCopied = std::move(onFileCopied);
  return variant;
}

InstallVariant OnlineInstallVariant(MessageTarget& target) {
  MessageTarget* to = &target;
  InstallVariant variant;
  variant.marker = "/zuvuvodora";
  variant.onTotal = [to](int64_t totalBytes) {
    to->Post(WM_INSTALL_PROGRESS, INSTALL_TOTAL, totalBytes);
  };
  variant.onFileCopied = [to](int64_t fileBytes) {
    to->Post(WM_INSTALL_PROGRESS, INSTALL_FILE_COPIED, fileBytes);
  };
  return variant;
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

bool Fail(InstallFailure& failure, InstallError error) {
  failure.error = error;
  return false;
}

bool Install(const std::filesystem::path& package, const std::string& deviceFolder,
             const std::string& deviceSerial, const InstallVariant& variant,
             InstallFailure& failure) {
  std::filesystem::path device = DeviceFolderOnMedium(deviceFolder);
  // A device medium always has its Velmora folder. Without it the medium is
  // gone (a pulled card leaves its empty mount point) and nothing is written.
  std::error_code ec;
  if (!std::filesystem::is_directory(device, ec))
    return Fail(failure, InstallError::kNoDeviceFolder);
  // Unpacking hundreds of megabytes for a medium that takes nothing helps no one.
  if (IsReadOnlyVolume(device)) return Fail(failure, InstallError::kReadOnlyMedium);
  std::filesystem::path created = MakePrivateFolder("updatezantor-" + BaseName(package));
  if (created.empty()) return Fail(failure, InstallError::kNoStagingFolder);
  StagingFolder staging(created);

  // A half-unpacked package copied over the medium would be a damaged
  // version that looks installed: the medium gets nothing unless all of it
  // came out.
  ExtractStats stats;
  if (!ExtractArchive(package, staging.path(), &stats, variant.cancelled)) {
    return Fail(failure, InstallError::kUnreadableArchive);
  }
  if (stats.cancelled) return Fail(failure, InstallError::kCancelled);
  if (stats.outOfSpace) return Fail(failure, InstallError::kStagingFull);
  if (!stats.Intact()) {
    failure.badEntries = stats.damaged + stats.refused;
    return Fail(failure, InstallError::kDamagedEntries);
  }
  if (stats.files == 0) return Fail(failure, InstallError::kEmptyArchive);
  bool ok = true;

  const std::string& marker = variant.marker;
  if (!marker.empty() && package.string().find(marker) != std::string::npos) {
    std::filesystem::path config;
    if (FindFileInTree(staging.path(), "cfg.ini", config)) {
      std::string serial = FromUtf8(deviceSerial, install_detail::SystemAnsiCodePage());
      if (!WriteProfileString(config, "SN", "SN", serial)) {
        return Fail(failure, InstallError::kSerialNotWritten);
      }
    }
  } else {
    std::filesystem::path diag;
    if (FindFileInTree(staging.path(), "diag.bin", diag)) {
      WriteLanguageConfig(package, diag.parent_path());
    }
  }

  if (variant.onTotal) variant.onTotal(static_cast<int64_t>(TreeSize(staging.path())));
  if (!CopyTree(staging.path(), device, variant.onFileCopied)) {
    ok = Fail(failure, InstallError::kCopyFailed);
  }
  if (SameFileSystem(staging.path(), device)) {
    // Gone before the flush, so its files need not be written out.
    RemoveTree(staging.path());
    if (!SyncFileSystem(device) && ok) ok = Fail(failure, InstallError::kFlushFailed);
  } else {
    // Removing staging and flushing the medium wait on different disks.
    std::thread remover;
    try {
      remover = std::thread([&staging] { RemoveTree(staging.path()); });
    } catch (const std::system_error&) {
      RemoveTree(staging.path());
    }
    if (!SyncFileSystem(device) && ok) ok = Fail(failure, InstallError::kFlushFailed);
    if (remover.joinable()) remover.join();
  }
  return ok;
}

}  // namespace

bool InstallPackage(const std::filesystem::path& package, const std::string& deviceFolder,
                    const std::string& deviceSerial, const InstallVariant& variant,
                    InstallFailure* failure) {
  InstallFailure local;
  InstallFailure& out = failure != nullptr ? *failure : local;
  out = InstallFailure{};
  try {
    return Install(package, deviceFolder, deviceSerial, variant, out);
  } catch (const std::bad_alloc&) {
    out.error = InstallError::kOutOfMemory;
    return false;
  }
}

}  // namespace zantor
