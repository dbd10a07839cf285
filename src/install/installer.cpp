#include "install/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/medium_journal.h"
#include "core/message_target.h"
#include "core/messages.h"
#include "install/entry_plan.h"
#include "install/file_io.h"
#include "install/own_space.h"
#include "install/package_header.h"
#include "install/read_back.h"
#include "platform/atomic_file.h"
#include "platform/codepage.h"
#include "platform/device_cache.h"
#include "platform/directory.h"
#include "platform/folder_walk.h"
#include "platform/ini_profile.h"
#include "platform/mutex.h"
#include "platform/regular_file.h"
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
    const auto percent = static_cast<int>(ScaledShare(progress.done, progress.total, 100));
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

// The Velmora folder as it is spelt on the medium, found below the medium's
// root without following a link: a Velmora that is a link leads off the
// card. Empty with `error` set when it is not a folder of its own; empty
// alone when it is missing.
std::filesystem::path DeviceFolderOnMedium(const std::string& deviceFolder, std::string& error) {
  std::filesystem::path folder(deviceFolder);
  while (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();
  if (!folder.has_parent_path() || folder.parent_path() == folder) return folder;
  OpenedFolder opened = OpenFolderPath(folder.parent_path(), {folder.filename().string()});
  if (opened.fd.valid()) return opened.path;
  if (!opened.missing) error = opened.error;
  return {};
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
  if (!stats.refused.empty()) return InstallError::kUnsafeMedium;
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
// the run's progress. Pieces come from the unpacker's helper thread and from
// every medium's copier thread; the hook is called under the lock, so it sees
// one call at a time and a rising count. Copying and reading back count once
// per medium.
class ProgressMeter {
 public:
  ProgressMeter(const std::function<void(const InstallProgress&)>& out, bool verify, uint64_t media)
      : out_(out), verify_(verify), media_(media) {}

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
    SetTotal(bytes + media_ * (bytes + (verify_ ? bytes : 0)));
  }
  void CopyTotal(uint64_t bytes) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    SetTotal(unpackTotal_ + media_ * (bytes + (verify_ ? bytes : 0)));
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
  const uint64_t media_;
  Mutex mutex_;
  InstallProgress progress_ GUARDED_BY(mutex_);
  uint64_t unpackTotal_ GUARDED_BY(mutex_) = 0;
  uint64_t reported_ GUARDED_BY(mutex_) = 0;
};

// Reads back the written files [begin, end); false after filling `failure`.
bool ReadBackFiles(const install_detail::WrittenFiles& written, size_t begin, size_t end,
                   const std::filesystem::path& device, const std::function<bool()>& cancelled,
                   ProgressMeter& meter, InstallFailure& failure) {
  const auto& all = written.files();
  const std::vector<install_detail::ExpectedFile> files(
      all.begin() + static_cast<std::ptrdiff_t>(begin),
      all.begin() + static_cast<std::ptrdiff_t>(end));
  meter.Phase(InstallPhase::kChecking);
  // A FUSE daemon that serves a block device reads it through the device's
  // own cache, which still holds what was just written.
  const DeviceCacheResult cache = DropDeviceCache(device);
  if (cache.outcome == DeviceCacheDrop::kImpossible) failure.cacheOnlyCheck = cache.why;
  const install_detail::ReadBackResult check =
      install_detail::ReadBack(files, cancelled, meter.Sink());
  if (check.cancelled) return Fail(failure, InstallError::kCancelled);
  if (check.firstBad) {
    failure.badFile = files[*check.firstBad].path.lexically_relative(device).generic_string();
    return Fail(failure, InstallError::kVerifyFailed);
  }
  return true;
}

// Counts the media that have written each staging file; the last one
// removes it, so its pages need never be written to the staging disk.
class StagingRelease {
 public:
  explicit StagingRelease(size_t media) : media_(media) {}
  void Written(const std::filesystem::path& source) {
    if (media_ > 1) {
      std::lock_guard lock(mutex_);
      if (++writes_[source.native()] < media_) return;
      writes_.erase(source.native());
    }
    ::unlink(source.c_str());
  }

 private:
  const size_t media_;
  std::mutex mutex_;
  std::unordered_map<std::string, size_t> writes_;
};

// One medium of the run, from its first look to its result.
struct Card {
  const InstallTarget* target = nullptr;
  InstallFailure* failure = nullptr;
  std::filesystem::path device;
  std::optional<MediumCheck> medium;
  std::function<bool()> cancelled;
  bool active = false;
};

// What every medium shares once the package is unpacked and checked.
struct Prepared {
  const std::filesystem::path* package = nullptr;
  const InstallVariant* variant = nullptr;
  const StagingFolder* staging = nullptr;
  const std::vector<ArchiveFile>* archiveFiles = nullptr;
  std::filesystem::path diag;
  std::filesystem::path deviceConfig;  // the device program's cfg.ini in staging, if any
  bool deviceProgram = false;
  StagingRelease* release = nullptr;
  // The device program's cfg.ini carries each medium's own serial: the
  // media take turns writing it and copying the configuration files.
  std::mutex* configTurn = nullptr;
  std::string* serialInConfig = nullptr;
  // The media still copying; the last one to finish removes staging.
  std::atomic<size_t>* copying = nullptr;
  ProgressMeter* meter = nullptr;
  uint64_t copyBytes = 0;  // what each medium is given
};

// Removes staging on the medium's thread (it is gone before the flush when
// both share a disk, since its files need not be written out then), or
// beside the flush when they do not.
bool FlushAndRemoveStaging(const std::filesystem::path& device, const StagingFolder& staging) {
  if (SameFileSystem(staging.path(), device)) {
    RemoveTree(staging.path());
    return SyncFileSystem(device);
  }
  std::thread remover;
  try {
    remover = std::thread([&staging] { RemoveTree(staging.path()); });
  } catch (const std::system_error&) {
    RemoveTree(staging.path());
  }
  const bool flushed = SyncFileSystem(device);
  if (remover.joinable()) remover.join();
  return flushed;
}

// The device's cfg.ini carries its serial number: the old one is replaced
// only by a new one that the medium has given back intact. The new bytes go
// to a name of our own beside it, are flushed and read back from the device,
// and only then renamed over it; any failure before the rename removes the
// new file and leaves the old one as it was.
std::optional<std::string> ReadAllBytes(int fd, size_t maxBytes) {
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ReadSome(fd, buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > maxBytes) return std::nullopt;
  }
}

struct ConfigReplace {
  bool ok = false;
  uint64_t bytes = 0;  // written
  std::filesystem::path written{};
  InstallError error = InstallError::kNone;
};

ConfigReplace ReplaceDeviceConfig(const std::filesystem::path& source,
                                  const std::filesystem::path& device,
                                  const std::filesystem::path& relative) {
  constexpr size_t kMaxConfigBytes = 1 << 20;
  ConfigReplace result;
  const auto fail = [&](InstallError error) {
    result.error = error;
    return result;
  };
  std::string bytes;
  {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
      return fail(InstallError::kCopyFailed);
    }
    std::optional<std::string> read = ReadAllBytes(in.get(), kMaxConfigBytes);
    if (!read) return fail(InstallError::kCopyFailed);
    bytes = std::move(*read);
  }
  const std::filesystem::path dest = ResolveNoCase(device, relative);
  const std::filesystem::path folder = dest.parent_path();
  struct stat oldSt {};
  const bool existed = ::lstat(dest.c_str(), &oldSt) == 0;
  if (existed && !S_ISREG(oldSt.st_mode)) return fail(InstallError::kCopyFailed);
  std::filesystem::path temporary;
  UniqueFd out;
  for (int attempt = 0; attempt < 100 && !out.valid(); ++attempt) {
    temporary = folder /
                (".uzcopy-" + std::to_string(::getpid()) + "-c" + std::to_string(attempt) + ".tmp");
    out = UniqueFd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid() && errno != EEXIST) break;
  }
  const auto noSpace = [](int code) { return code == ENOSPC || code == EDQUOT; };
  if (!out.valid()) {
    return fail(noSpace(errno) ? InstallError::kMediumFull : InstallError::kCopyFailed);
  }
  const auto discard = [&](InstallError error) {
    out.Reset();
    ::unlink(temporary.c_str());
    return fail(error);
  };
  if (!WriteAll(out.get(), bytes) || ::fsync(out.get()) != 0) {
    return discard(noSpace(errno) ? InstallError::kMediumFull : InstallError::kFlushFailed);
  }
  // FUSE file systems may report a write error only at close.
  if (::close(out.Release()) != 0) {
    return discard(noSpace(errno) ? InstallError::kMediumFull : InstallError::kFlushFailed);
  }
  {
    // What the card kept, not what the cache still holds.
    UniqueFd back(::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!back.valid()) return discard(InstallError::kVerifyFailed);
    ::posix_fadvise(back.get(), 0, 0, POSIX_FADV_DONTNEED);
    std::optional<std::string> kept = ReadAllBytes(back.get(), kMaxConfigBytes + 1);
    if (!kept || *kept != bytes) return discard(InstallError::kVerifyFailed);
  }
  // The replaced file's permissions carry over (FAT mounts may refuse).
  if (existed) ::chmod(temporary.c_str(), oldSt.st_mode & 07777);
  if (::rename(temporary.c_str(), dest.c_str()) != 0) return discard(InstallError::kCopyFailed);
  UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folderFd.valid() || !SyncFolder(folderFd.get())) {
    // Renamed, so the old file is gone: only not yet confirmed.
    result.error = InstallError::kFlushFailed;
    return result;
  }
  result.ok = true;
  result.bytes = bytes.size();
  result.written = dest;
  return result;
}

// Less free space than this after a failed write is a full card.
constexpr uint64_t kFullCardBytes = 64 << 10;

// What the medium must have free to take the package whole, counted as the
// file system allocates: the files and folders in whole clusters, the
// journal with the package's entry twice over (the new text is written
// beside the old before it replaces it) with a cluster for the root folder's
// entries, and a small reserve for what a driver keeps to itself.
uint64_t SpaceNeeded(const std::filesystem::path& staging, const std::filesystem::path& mediumRoot,
                     const JournalEntry& entry, const VolumeSpace& space) {
  constexpr uint64_t kReserve = kFullCardBytes;
  const uint64_t cluster = std::max<uint64_t>(space.clusterBytes, 1);
  const auto whole = [cluster](uint64_t bytes) {
    return (bytes + cluster - 1) / cluster * cluster;
  };
  const uint64_t journal = JournalBytesWith(mediumRoot, entry);
  return TreeSizeOnVolume(staging, space) + 2 * whole(journal) + cluster + whole(kReserve);
}

// From the journal entry to the read-back, onto one medium.
bool Deliver(const Prepared& p, Card& card) {
  InstallFailure& failure = *card.failure;
  const InstallVariant& variant = *p.variant;
  const InstallTarget& target = *card.target;
  const std::filesystem::path& device = card.device;
  const std::filesystem::path& staging = p.staging->path();
  // Counts this medium out of the copying ones on every way out.
  bool copyingDone = false;
  const auto copiesDone = [&] {
    if (copyingDone) return false;
    copyingDone = true;
    return p.copying->fetch_sub(1) == 1;
  };
  struct Leave {
    std::function<void()> fn;
    ~Leave() { fn(); }
  } leave{[&] { copiesDone(); }};

  const std::filesystem::path mediumRoot = device.parent_path();
  JournalEntry entry = PackageIdentity(*p.package, staging, p.diag);
  entry.since = JournalTimeNow();
  entry.deviceProgram = p.deviceProgram;

  // A copy that runs out of space midway leaves a full medium and a damaged
  // version; refuse before the first byte instead.
  // A version on the card already (installed, or cut midway) is replaced:
  // the space its files take is given back.
  const std::optional<VolumeSpace> space = SpaceOfVolume(device);
  const uint64_t cluster = space ? space->clusterBytes : AllocationUnit(device);
  const std::optional<uint64_t> own =
      SpaceOfOwnVersion(device, staging, p.diag, cluster, &failure.mediumError);
  if (!own) return Fail(failure, InstallError::kUnsafeMedium);
  if (space) {
    uint64_t needed = SpaceNeeded(staging, mediumRoot, entry, *space);
    needed -= std::min(needed, *own);
    if (needed > space->freeBytes) {
      failure.neededBytes = needed;
      failure.freeBytes = space->freeBytes;
      return Fail(failure, InstallError::kMediumTooSmall);
    }
  }

  // From here on the medium changes: a cut leaves the entry behind.
  if (target.beforeJournal) target.beforeJournal();
  if (!card.medium->StillThere()) return Fail(failure, InstallError::kNoDeviceFolder);
  JournalWriteOptions journalOptions;
  journalOptions.cancelled = card.cancelled;
  const auto journalFailed = [&] {
    return Fail(failure,
                card.cancelled() ? InstallError::kCancelled : InstallError::kJournalNotWritten);
  };
  if (!AddJournalEntry(mediumRoot, entry, &failure.journalError, journalOptions)) {
    return journalFailed();
  }

  if (variant.onTotal) variant.onTotal(static_cast<int64_t>(p.copyBytes));
  // The inventory sees a version by the *.ini files beside its diag.bin, and
  // the device reads its program's version from cfg.ini: those come last,
  // once everything else is on the medium and flushed, so a copy cut at any
  // moment never makes a partial version look installed.
  CopyOptions copy;
  copy.onFileCopied = target.onFileCopied;
  copy.onBytes = p.meter->Sink();
  copy.cancelled = card.cancelled;
  copy.include = [](std::string_view name) { return !IsConfigurationFile(name); };
  // What each file on the medium must read back as, noted as it is written.
  install_detail::WrittenFiles written(staging, *p.archiveFiles);
  bool adapted = false;  // the configuration files may have been changed in staging
  copy.onFileWritten = [&written, &adapted, &p, verify = variant.verify](
                           const std::filesystem::path& source, const std::filesystem::path& to) {
    if (verify) written.Add(source, to, adapted);
    p.release->Written(source);
  };
  CopyStats copied;
  if (!card.medium->StillThere()) return Fail(failure, InstallError::kNoDeviceFolder);
  // A card pulled during the copy is named as such, not as a failed write.
  // Its folders may still look fine from cached attributes; asking for the
  // volume's free space reaches the file system itself.
  // Some drivers refuse a write on a full card with EPERM or EIO rather than
  // ENOSPC (fusefat does): a card left with almost nothing free is full.
  const auto writeFailed = [&](InstallError error) {
    const std::optional<uint64_t> left = FreeBytes(device);
    const bool there = card.medium->StillThere() && left.has_value();
    if (there && error == InstallError::kCopyFailed && *left < kFullCardBytes) {
      error = InstallError::kMediumFull;
    }
    return Fail(failure, there ? error : InstallError::kNoDeviceFolder);
  };
  p.meter->Phase(InstallPhase::kCopying);
  if (!CopyTree(staging, device, copy, &copied)) {
    failure.mediumError = copied.refused;
    return writeFailed(CopyError(copied));
  }
  p.meter->Phase(InstallPhase::kWriting);
  if (!SyncFileSystem(device)) return writeFailed(InstallError::kFlushFailed);
  // The device shows its program's version from cfg.ini: that comes only
  // after the rest of the program read back intact.
  const size_t firstPhase = written.files().size();
  const bool bringsDeviceConfig = !p.deviceConfig.empty();
  const auto readBack = [&](size_t begin) {
    return ReadBackFiles(written, begin, written.files().size(), device, card.cancelled, *p.meter,
                         failure);
  };
  if (variant.verify && bringsDeviceConfig && !readBack(0)) return false;
  if (!card.medium->StillThere()) return Fail(failure, InstallError::kNoDeviceFolder);
  // The device's own cfg.ini is not copied with the others: it is replaced
  // on its own, once its new bytes read back intact.
  const std::string deviceConfigName =
      bringsDeviceConfig ? p.deviceConfig.filename().string() : std::string();
  copy.include = [&deviceConfigName](std::string_view name) {
    return IsConfigurationFile(name) &&
           (deviceConfigName.empty() || !EqualsNoCase(name, deviceConfigName));
  };
  adapted = true;
  bool ok = true;
  {
    std::unique_lock turn(*p.configTurn, std::defer_lock);
    if (bringsDeviceConfig) {
      turn.lock();
      if (*p.serialInConfig != target.deviceSerial) {
        const std::string serial =
            FromUtf8(target.deviceSerial, install_detail::SystemAnsiCodePage());
        if (!WriteProfileString(p.deviceConfig, "SN", "SN", serial)) {
          return Fail(failure, InstallError::kSerialNotWritten);
        }
        *p.serialInConfig = target.deviceSerial;
      }
    }
    p.meter->Phase(InstallPhase::kCopying);
    if (!CopyTree(staging, device, copy, &copied)) {
      failure.mediumError = copied.refused;
      ok = writeFailed(CopyError(copied));
    }
    if (ok && bringsDeviceConfig) {
      const ConfigReplace replaced =
          ReplaceDeviceConfig(p.deviceConfig, device, p.deviceConfig.lexically_relative(staging));
      if (!replaced.ok) {
        failure.deviceConfigKept = replaced.error != InstallError::kFlushFailed;
        if (replaced.error == InstallError::kVerifyFailed) {
          failure.badFile = p.deviceConfig.lexically_relative(staging).generic_string();
          ok = Fail(failure, InstallError::kVerifyFailed);
        } else {
          ok = writeFailed(replaced.error);
        }
      } else {
        p.meter->Add(replaced.bytes);
        // Read back once more with the rest: the card may still change it.
        copy.onFileWritten(p.deviceConfig, replaced.written);
        if (target.onFileCopied) target.onFileCopied(static_cast<int64_t>(replaced.bytes));
      }
    }
  }
  p.meter->Phase(InstallPhase::kWriting);
  const bool flushed =
      copiesDone() ? FlushAndRemoveStaging(device, *p.staging) : SyncFileSystem(device);
  if (!flushed && ok) ok = writeFailed(InstallError::kFlushFailed);
  // A failed file is already a failure: nothing to read back.
  if (ok && variant.verify) ok = readBack(bringsDeviceConfig ? firstPhase : 0);
  if (ok && !RemoveJournalEntry(mediumRoot, entry, &failure.journalError, journalOptions)) {
    ok = journalFailed();
  }
  return ok;
}

// Delivers onto one medium, catching what must not leave its thread.
void DeliverGuarded(const Prepared& p, Card& card) {
  try {
    Deliver(p, card);
  } catch (const std::bad_alloc&) {
    card.failure->error = InstallError::kOutOfMemory;
  }
}

// The refusals that come before anything is unpacked, from the archive's
// directory: entries outside the package's own folder, two entries on one
// name, overlapping or absurdly inflated members, and declared sizes beyond
// the staging folder's or a medium's free space. A medium that cannot take
// the package fails alone; false when the package fails for every medium
// (`shared` says why). An archive that cannot be read is left to the unpacker.
bool PlanFits(const std::filesystem::path& package, const InstallVariant& variant,
              const std::filesystem::path& staging, std::vector<Card>& cards, size_t& active,
              InstallFailure& shared) {
  EntryRules rules;
  const bool deviceProgram =
      !variant.marker.empty() && package.string().find(variant.marker) != std::string::npos;
  rules.kind = deviceProgram ? PackageKind::kDeviceProgram : PackageKind::kVehicle;
  rules.ownVehicle = variant.ownVehicle;
  rules.caseBlind = std::any_of(cards.begin(), cards.end(), [](const Card& card) {
    return card.active && NamesCaseBlind(card.device);
  });
  EntryPlan plan;
  if (!PlanEntries(package, rules, plan, shared)) return true;
  if (shared.error != InstallError::kNone) return false;
  if (const std::optional<uint64_t> free = FreeBytes(staging); free && plan.declaredBytes > *free) {
    shared.neededBytes = plan.declaredBytes;
    shared.freeBytes = *free;
    return Fail(shared, InstallError::kStagingTooSmall);
  }
  for (Card& card : cards) {
    if (!card.active) continue;
    // What the package overwrites under its own names comes back free.
    const uint64_t there = BytesAlreadyThere(card.device, plan);
    const uint64_t needed = plan.declaredBytes - std::min(there, plan.declaredBytes);
    if (const std::optional<uint64_t> free = FreeBytes(card.device); free && needed > *free) {
      card.failure->neededBytes = needed;
      card.failure->freeBytes = *free;
      Fail(*card.failure, InstallError::kMediumTooSmall);
      card.active = false;
      --active;
    }
  }
  return active > 0;
}

void InstallOnto(const std::filesystem::path& package, const std::vector<InstallTarget>& targets,
                 const InstallVariant& variant, std::vector<InstallFailure>& failures) {
  std::vector<Card> cards(targets.size());
  size_t active = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    Card& card = cards[i];
    card.target = &targets[i];
    card.failure = &failures[i];
    card.cancelled = [&variant, &target = targets[i]] {
      return (variant.cancelled && variant.cancelled()) || (target.cancelled && target.cancelled());
    };
    std::string unsafe;
    card.device = DeviceFolderOnMedium(targets[i].deviceFolder, unsafe);
    if (!unsafe.empty()) {
      card.failure->mediumError = unsafe;
      Fail(*card.failure, InstallError::kUnsafeMedium);
      continue;
    }
    // A device medium always has its Velmora folder. Without it the medium is
    // gone (a pulled card leaves its empty mount point) and nothing is written.
    std::error_code ec;
    if (card.device.empty() || !std::filesystem::is_directory(card.device, ec)) {
      Fail(*card.failure, InstallError::kNoDeviceFolder);
      continue;
    }
    // Unpacking hundreds of megabytes for a medium that takes nothing helps no one.
    if (IsReadOnlyVolume(card.device)) {
      Fail(*card.failure, InstallError::kReadOnlyMedium);
      continue;
    }
    card.medium.emplace(card.device);
    card.active = true;
    ++active;
  }
  if (active == 0) return;
  const auto failAll = [&](const InstallFailure& why) {
    for (Card& card : cards) {
      if (card.active) *card.failure = why;
    }
  };
  InstallFailure shared;
  const auto failShared = [&](InstallError error) {
    shared.error = error;
    failAll(shared);
  };

  // Folders left by a run that was killed or lost power.
  RemoveDeadStagingFolders();
  std::filesystem::path created = MakeStagingFolder(BaseName(package));
  if (created.empty()) return failShared(InstallError::kNoStagingFolder);
  StagingFolder staging(created);
  if (!PlanFits(package, variant, staging.path(), cards, active, shared)) {
    if (shared.error != InstallError::kNone) failAll(shared);
    return;
  }

  // A half-unpacked package copied over the medium would be a damaged
  // version that looks installed: the medium gets nothing unless all of it
  // came out.
  ExtractStats stats;
  std::vector<ArchiveFile> archiveFiles;
  ProgressMeter meter(variant.onProgress, variant.verify, active);
  meter.Phase(InstallPhase::kUnpacking);
  const auto unpacked = [&meter](uint64_t piece, uint64_t total) {
    meter.UnpackTotal(total);
    meter.Add(piece);
  };
  if (!ExtractArchive(package, staging.path(), &stats, variant.cancelled,
                      variant.verify ? &archiveFiles : nullptr, unpacked)) {
    return failShared(InstallError::kUnreadableArchive);
  }
  if (stats.cancelled) return failShared(InstallError::kCancelled);
  if (stats.outOfSpace) return failShared(InstallError::kStagingFull);
  if (!stats.Intact()) {
    shared.badEntries = stats.damaged + stats.refused;
    shared.badEntry = stats.firstBad;
    shared.method = CompressionMethodName(stats.method);
    return failShared(ArchiveFault(stats));
  }
  if (stats.files == 0) return failShared(InstallError::kEmptyArchive);

  Prepared p;
  p.package = &package;
  p.variant = &variant;
  p.staging = &staging;
  p.archiveFiles = &archiveFiles;
  if (!FindFileInTree(staging.path(), "diag.bin", p.diag)) p.diag.clear();
  const std::string& marker = variant.marker;
  p.deviceProgram = !marker.empty() && package.string().find(marker) != std::string::npos;
  std::string serialInConfig;
  if (p.deviceProgram) {
    std::filesystem::path config;
    if (FindFileInTree(staging.path(), "cfg.ini", config)) {
      // Written for the first medium now, so a cfg.ini that cannot take a
      // serial fails before anything is copied.
      const std::string& first = std::find_if(cards.begin(), cards.end(), [](const Card& c) {
                                   return c.active;
                                 })->target->deviceSerial;
      const std::string serial = FromUtf8(first, install_detail::SystemAnsiCodePage());
      if (!WriteProfileString(config, "SN", "SN", serial)) {
        return failShared(InstallError::kSerialNotWritten);
      }
      p.deviceConfig = config;
      serialInConfig = first;
    }
  } else {
    // Only the device program may replace the device's configuration, which
    // carries its serial number.
    if (FindEntryNoCase(staging.path(), "cfg.ini")) {
      return failShared(InstallError::kDeviceConfigInPackage);
    }
    if (!p.diag.empty()) WriteLanguageConfig(package, p.diag.parent_path());
  }

  StagingRelease release(active);
  std::mutex configTurn;
  std::atomic<size_t> copying{active};
  p.release = &release;
  p.configTurn = &configTurn;
  p.serialInConfig = &serialInConfig;
  p.copying = &copying;
  p.meter = &meter;
  p.copyBytes = TreeSize(staging.path());
  meter.CopyTotal(p.copyBytes);
  // One copier per medium; a single medium is served on this thread.
  std::vector<std::thread> copiers;
  copiers.reserve(active);
  for (Card& card : cards) {
    if (!card.active) continue;
    if (active > 1) {
      try {
        copiers.emplace_back([&p, &card] { DeliverGuarded(p, card); });
        continue;
      } catch (const std::system_error&) {
        // No thread: this medium waits for this one.
      }
    }
    DeliverGuarded(p, card);
  }
  for (std::thread& copier : copiers) copier.join();
  const bool anyInstalled = std::any_of(cards.begin(), cards.end(), [](const Card& card) {
    return card.active && card.failure->error == InstallError::kNone;
  });
  if (anyInstalled) meter.Finish();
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
  InstallTarget target;
  target.deviceFolder = deviceFolder;
  target.deviceSerial = deviceSerial;
  target.onFileCopied = variant.onFileCopied;
  target.beforeJournal = variant.beforeJournal;
  std::vector<InstallFailure> failures = InstallPackageOnto(package, {target}, variant);
  const bool installed = failures[0].error == InstallError::kNone;
  if (failure != nullptr) *failure = std::move(failures[0]);
  return installed;
}

std::vector<InstallFailure> InstallPackageOnto(const std::filesystem::path& package,
                                               const std::vector<InstallTarget>& targets,
                                               const InstallVariant& variant) {
  std::vector<InstallFailure> failures(targets.size());
  try {
    InstallOnto(package, targets, variant, failures);
  } catch (const std::bad_alloc&) {
    for (InstallFailure& failure : failures) {
      if (failure.error == InstallError::kNone) failure.error = InstallError::kOutOfMemory;
    }
  }
  return failures;
}

}  // namespace zantor
