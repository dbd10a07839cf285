#include "install/installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "core/medium_journal.h"
#include "core/message_target.h"
#include "core/messages.h"
#include "install/file_io.h"
#include "install/package_header.h"
#include "install/read_back.h"
#include "platform/codepage.h"
#include "platform/directory.h"
#include "platform/ini_profile.h"
#include "platform/mutex.h"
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
  // Calls come one at a time, so the last stage posted needs no lock; a
  // message per whole percent is plenty for a status column.
  auto last = std::make_shared<int64_t>(-1);
  variant.onProgress = [to, last](const InstallProgress& progress) {
    const int percent = progress.total == 0
                            ? 0
                            : static_cast<int>(static_cast<unsigned __int128>(progress.done) * 100 /
                                               progress.total);
    const int64_t stage = PackInstallStage(progress.phase, percent);
    if (stage == *last) return;
    *last = stage;
    to->Post(WM_INSTALL_PROGRESS, INSTALL_STAGE, stage);
  };
  return variant;
}

int64_t PackInstallStage(InstallPhase phase, int percent) {
  return static_cast<int64_t>(phase) * 1000 + std::clamp(percent, 0, 100);
}

std::optional<InstallStage> UnpackInstallStage(int64_t value) {
  if (value < 0 || value % 1000 > 100 ||
      value / 1000 > static_cast<int64_t>(InstallPhase::kChecking)) {
    return std::nullopt;
  }
  return InstallStage{static_cast<InstallPhase>(value / 1000), static_cast<int>(value % 1000)};
}

namespace {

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

bool IsConfigurationFile(std::string_view name) {
  return name.size() >= 4 && EqualsNoCase(name.substr(name.size() - 4), ".ini");
}

InstallError CopyError(const CopyStats& stats) {
  if (stats.cancelled) return InstallError::kCancelled;
  if (stats.outOfSpace) return InstallError::kMediumFull;
  return InstallError::kCopyFailed;
}

// The journal entry of a package, named as the inventory will list it.
// `diag` is the diag.bin found in the staging tree (empty when none).
JournalEntry PackageIdentity(const std::filesystem::path& package,
                             const std::filesystem::path& staging,
                             const std::filesystem::path& diag) {
  const std::string code = PackageLanguageCode(package);
  JournalEntry entry;
  const std::filesystem::path folder =
      diag.empty() ? std::filesystem::path() : diag.parent_path().lexically_relative(staging);
  if (std::distance(folder.begin(), folder.end()) >= 2) {
    entry.name = AsciiLower(folder.parent_path().filename().string());
    entry.version = folder.filename().string();
    // The inventory reads the code off "cfg_CODE.ini": its last two characters.
    std::string stem = LanguageConfigName(code);
    if (!stem.empty()) {
      stem.resize(stem.size() - 4);
      entry.language = AsciiUpper(stem.substr(stem.size() - 2));
    }
  } else {
    entry.name = BaseName(package);
    entry.language = AsciiUpper(code);
  }
  return entry;
}

bool Fail(InstallFailure& failure, InstallError error) {
  failure.error = error;
  return false;
}

// The card is the card: its root stays on the device it was on at the start
// and still holds the Velmora folder. A pulled card leaves its empty mount
// point on the computer's own disk, where nothing may be written.
class MediumCheck {
 public:
  explicit MediumCheck(std::filesystem::path device)
      : device_(std::move(device)), root_(device_.parent_path()), start_(RootDevice()) {}
  bool StillThere() const {
    std::error_code ec;
    return start_ && RootDevice() == start_ && std::filesystem::is_directory(device_, ec);
  }

 private:
  std::optional<dev_t> RootDevice() const {
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) return std::nullopt;
    return st.st_dev;
  }
  std::filesystem::path device_;
  std::filesystem::path root_;
  std::optional<dev_t> start_;
};

// Turns the pieces that unpacking, copying and reading back go through into
// the run's progress. Pieces come from up to two threads at once; the hook
// is called under the lock, so it sees one call at a time and a rising count.
class ProgressMeter {
 public:
  ProgressMeter(const std::function<void(const InstallProgress&)>& out, bool verify)
      : out_(out), verify_(verify) {}

  void Phase(InstallPhase phase) EXCLUDES(mutex_) {
    if (!out_) return;
    MutexLock lock(mutex_);
    progress_.phase = phase;
    Report();
  }
  // Until the copy's own size is known, it and the read-back are taken to
  // be as large as what was unpacked.
  void UnpackTotal(uint64_t bytes) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (unpackTotal_ == bytes) return;
    unpackTotal_ = bytes;
    SetTotal(bytes + bytes * (verify_ ? 1 : 0) + bytes);
  }
  void CopyTotal(uint64_t bytes) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    SetTotal(unpackTotal_ + bytes + (verify_ ? bytes : 0));
  }
  void Add(uint64_t bytes) EXCLUDES(mutex_) {
    if (!out_) return;
    MutexLock lock(mutex_);
    progress_.done = std::min(progress_.total, progress_.done + bytes);
    // About every half percent, so a large package still moves in small steps.
    if (progress_.done >= reported_ + std::max<uint64_t>(progress_.total / 200, 1) ||
        progress_.done == progress_.total) {
      Report();
    }
  }
  // The run is over and nothing is left to do.
  void Finish() EXCLUDES(mutex_) {
    if (!out_) return;
    MutexLock lock(mutex_);
    progress_.done = progress_.total;
    Report();
  }
  std::function<void(uint64_t)> Sink() {
    return [this](uint64_t bytes) { Add(bytes); };
  }

 private:
  void SetTotal(uint64_t total) REQUIRES(mutex_) {
    // The count must not run backwards, nor the bar stand full before the end.
    progress_.total = std::max(total, progress_.done);
  }
  void Report() REQUIRES(mutex_) {
    reported_ = progress_.done;
    out_(progress_);
  }

  const std::function<void(const InstallProgress&)>& out_;
  const bool verify_;
  Mutex mutex_;
  InstallProgress progress_ GUARDED_BY(mutex_);
  uint64_t unpackTotal_ GUARDED_BY(mutex_) = 0;
  uint64_t reported_ GUARDED_BY(mutex_) = 0;
};

// Reads back the written files [begin, end); false after filling `failure`.
bool ReadBackFiles(const install_detail::WrittenFiles& written, size_t begin, size_t end,
                   const std::filesystem::path& device, const InstallVariant& variant,
                   ProgressMeter& meter, InstallFailure& failure) {
  const auto& all = written.files();
  const std::vector<install_detail::ExpectedFile> files(all.begin() + begin, all.begin() + end);
  meter.Phase(InstallPhase::kChecking);
  const install_detail::ReadBackResult check =
      install_detail::ReadBack(files, variant.cancelled, meter.Sink());
  if (check.cancelled) return Fail(failure, InstallError::kCancelled);
  if (check.firstBad) {
    failure.badFile = files[*check.firstBad].path.lexically_relative(device).generic_string();
    return Fail(failure, InstallError::kVerifyFailed);
  }
  return true;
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
  const MediumCheck medium(device);
  // Folders left by a run that was killed or lost power.
  RemoveDeadStagingFolders();
  std::filesystem::path created = MakeStagingFolder(BaseName(package));
  if (created.empty()) return Fail(failure, InstallError::kNoStagingFolder);
  StagingFolder staging(created);

  // A half-unpacked package copied over the medium would be a damaged
  // version that looks installed: the medium gets nothing unless all of it
  // came out.
  ExtractStats stats;
  std::vector<ArchiveFile> archiveFiles;
  ProgressMeter meter(variant.onProgress, variant.verify);
  meter.Phase(InstallPhase::kUnpacking);
  const auto unpacked = [&meter](uint64_t piece, uint64_t total) {
    meter.UnpackTotal(total);
    meter.Add(piece);
  };
  if (!ExtractArchive(package, staging.path(), &stats, variant.cancelled,
                      variant.verify ? &archiveFiles : nullptr, unpacked)) {
    return Fail(failure, InstallError::kUnreadableArchive);
  }
  if (stats.cancelled) return Fail(failure, InstallError::kCancelled);
  if (stats.outOfSpace) return Fail(failure, InstallError::kStagingFull);
  if (!stats.Intact()) {
    failure.badEntries = stats.damaged + stats.refused;
    failure.badEntry = stats.firstBad;
    failure.method = CompressionMethodName(stats.method);
    return Fail(failure, ArchiveFault(stats));
  }
  if (stats.files == 0) return Fail(failure, InstallError::kEmptyArchive);

  std::filesystem::path diag;
  if (!FindFileInTree(staging.path(), "diag.bin", diag)) diag.clear();
  const std::string& marker = variant.marker;
  const bool deviceProgram = !marker.empty() && package.string().find(marker) != std::string::npos;
  bool bringsDeviceConfig = false;
  if (deviceProgram) {
    std::filesystem::path config;
    if (FindFileInTree(staging.path(), "cfg.ini", config)) {
      bringsDeviceConfig = true;
      std::string serial = FromUtf8(deviceSerial, install_detail::SystemAnsiCodePage());
      if (!WriteProfileString(config, "SN", "SN", serial)) {
        return Fail(failure, InstallError::kSerialNotWritten);
      }
    }
  } else {
    // Only the device program may replace the device's configuration, which
    // carries its serial number.
    if (FindEntryNoCase(staging.path(), "cfg.ini")) {
      return Fail(failure, InstallError::kDeviceConfigInPackage);
    }
    if (!diag.empty()) WriteLanguageConfig(package, diag.parent_path());
  }

  // A copy that runs out of space midway leaves a full medium and a damaged
  // version; refuse before the first byte instead.
  const std::optional<uint64_t> free = FreeBytes(device);
  const uint64_t needed = TreeSizeOnVolume(staging.path(), AllocationUnit(device));
  if (free && needed > *free) {
    failure.neededBytes = needed;
    failure.freeBytes = *free;
    return Fail(failure, InstallError::kMediumTooSmall);
  }

  // From here on the medium changes: a cut leaves the entry behind.
  if (variant.beforeJournal) variant.beforeJournal();
  if (!medium.StillThere()) return Fail(failure, InstallError::kNoDeviceFolder);
  const std::filesystem::path mediumRoot = device.parent_path();
  JournalEntry entry = PackageIdentity(package, staging.path(), diag);
  entry.since = JournalTimeNow();
  entry.deviceProgram = deviceProgram;
  JournalWriteOptions journalOptions;
  journalOptions.cancelled = variant.cancelled;
  const auto journalFailed = [&] {
    return Fail(failure, variant.cancelled && variant.cancelled()
                             ? InstallError::kCancelled
                             : InstallError::kJournalNotWritten);
  };
  if (!AddJournalEntry(mediumRoot, entry, &failure.journalError, journalOptions)) {
    return journalFailed();
  }

  const uint64_t copyBytes = TreeSize(staging.path());
  if (variant.onTotal) variant.onTotal(static_cast<int64_t>(copyBytes));
  meter.CopyTotal(copyBytes);
  // The inventory sees a version by the *.ini files beside its diag.bin, and
  // the device reads its program's version from cfg.ini: those come last,
  // once everything else is on the medium and flushed, so a copy cut at any
  // moment never makes a partial version look installed.
  CopyOptions copy;
  copy.onFileCopied = variant.onFileCopied;
  copy.onBytes = meter.Sink();
  copy.cancelled = variant.cancelled;
  copy.include = [](std::string_view name) { return !IsConfigurationFile(name); };
  // What each file on the medium must read back as, noted as it is written.
  install_detail::WrittenFiles written(staging.path(), archiveFiles);
  bool adapted = false;  // the configuration files may have been changed in staging
  // A file on the medium needs its staging copy no more: removed at once, its
  // pages need never be written to the staging disk.
  copy.onFileWritten = [&written, &adapted, verify = variant.verify](
                           const std::filesystem::path& source, const std::filesystem::path& to) {
    if (verify) written.Add(source, to, adapted);
    ::unlink(source.c_str());
  };
  CopyStats copied;
  if (!medium.StillThere()) return Fail(failure, InstallError::kNoDeviceFolder);
  meter.Phase(InstallPhase::kCopying);
  if (!CopyTree(staging.path(), device, copy, &copied)) return Fail(failure, CopyError(copied));
  meter.Phase(InstallPhase::kWriting);
  if (!SyncFileSystem(device)) return Fail(failure, InstallError::kFlushFailed);
  // The device shows its program's version from cfg.ini: that comes only
  // after the rest of the program read back intact.
  const size_t firstPhase = written.files().size();
  if (variant.verify && bringsDeviceConfig &&
      !ReadBackFiles(written, 0, firstPhase, device, variant, meter, failure)) {
    return false;
  }
  if (!medium.StillThere()) return Fail(failure, InstallError::kNoDeviceFolder);
  copy.include = IsConfigurationFile;
  adapted = true;
  bool ok = true;
  meter.Phase(InstallPhase::kCopying);
  if (!CopyTree(staging.path(), device, copy, &copied)) ok = Fail(failure, CopyError(copied));
  meter.Phase(InstallPhase::kWriting);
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
  // A failed file is already a failure: nothing to read back.
  if (ok && variant.verify) {
    ok = ReadBackFiles(written, bringsDeviceConfig ? firstPhase : 0, written.files().size(), device,
                       variant, meter, failure);
  }
  if (ok && !RemoveJournalEntry(mediumRoot, entry, &failure.journalError, journalOptions)) {
    ok = journalFailed();
  }
  if (ok) meter.Finish();
  return ok;
}

}  // namespace

FolderIdentity IdentityOf(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return {st.st_dev, st.st_ino, true};
}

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
