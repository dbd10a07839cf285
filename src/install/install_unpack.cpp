// Unpacking the package into its staging folder, checked whole, and adapting
// it for the media: the device program's serial, the language configuration.
#include <algorithm>
#include <string>

#include "install/file_io.h"
#include "install/install_run.h"
#include "install/package_header.h"
#include "platform/codepage.h"
#include "platform/directory.h"
#include "platform/ini_profile.h"

namespace zantor::install_detail {

// A half-unpacked package copied over the medium would be a damaged version
// that looks installed: the medium gets nothing unless all of it came out.
bool Unpack(const std::filesystem::path& package, const InstallVariant& variant,
            const StagingFolder& staging, ProgressMeter& meter,
            std::vector<ArchiveFile>& archiveFiles, const ExtractHooks& hooks,
            InstallFailure& shared) {
  ExtractStats stats;
  const auto unpacked = [&meter](uint64_t piece, uint64_t total) {
    meter.UnpackTotal(total);
    meter.Add(piece);
  };
  if (!ExtractArchive(package, staging.path(), &stats, variant.cancelled, &archiveFiles, unpacked,
                      &hooks)) {
    return Fail(shared, InstallError::kUnreadableArchive);
  }
  if (stats.cancelled) return Fail(shared, InstallError::kCancelled);
  if (stats.outOfSpace) return Fail(shared, InstallError::kStagingFull);
  if (!stats.Intact()) {
    shared.badEntries = stats.damaged + stats.refused;
    shared.badEntry = stats.firstBad;
    shared.method = CompressionMethodName(stats.method);
    return Fail(shared, ArchiveFault(stats));
  }
  if (stats.files == 0) return Fail(shared, InstallError::kEmptyArchive);
  return true;
}

std::filesystem::path DiagOfPlan(const std::filesystem::path& staging,
                                 const std::vector<ArchiveFile>& files) {
  // The shallowest, as a walk of the tree would meet it first.
  const ArchiveFile* found = nullptr;
  size_t depth = 0;
  for (const ArchiveFile& file : files) {
    const size_t slash = file.path.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? file.path : std::string_view(file.path).substr(slash + 1);
    if (!EqualsNoCase(name, "diag.bin")) continue;
    if (file.path.front() == '.' || file.path.find("/.") != std::string::npos) continue;
    const size_t parts = static_cast<size_t>(std::count(file.path.begin(), file.path.end(), '/'));
    if (found == nullptr || parts < depth) {
      found = &file;
      depth = parts;
    }
  }
  return found == nullptr ? std::filesystem::path() : staging / found->path;
}

bool Adapt(Prepared& p, const std::string& firstSerial, std::string& serialInConfig,
           InstallFailure& shared) {
  const std::filesystem::path& staging = p.staging->path();
  if (p.deviceProgram) {
    std::filesystem::path config;
    if (FindFileInTree(staging, "cfg.ini", config)) {
      // Written for the first medium now, so a cfg.ini that cannot take a
      // serial fails before anything is copied.
      const std::string serial = FromUtf8(firstSerial, SystemAnsiCodePage());
      if (!WriteProfileString(config, "SN", "SN", serial)) {
        return Fail(shared, InstallError::kSerialNotWritten);
      }
      p.deviceConfig = config;
      serialInConfig = firstSerial;
    }
    return true;
  }
  // Only the device program may replace the device's configuration, which
  // carries its serial number.
  if (FindEntryNoCase(staging, "cfg.ini"))
    return Fail(shared, InstallError::kDeviceConfigInPackage);
  if (!p.diag.empty()) WriteLanguageConfig(*p.package, p.diag.parent_path());
  return true;
}

}  // namespace zantor::install_detail
