// Delivering an unpacked package onto one medium: its room, its journal
// entry, the two copy phases (the configuration files last), the flushes and
// the read-back.
#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/leftover_sweep.h"
#include "install/copy_tree.h"
#include "install/file_io.h"
#include "install/install_run.h"
#include "platform/codepage.h"
#include "platform/device_cache.h"
#include "platform/directory.h"
#include "platform/ini_profile.h"
#include "platform/volume.h"

namespace zantor::install_detail {

namespace {

bool SameFileSystem(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0 || sa.st_dev == sb.st_dev;
}

InstallError CopyError(const CopyStats& stats) {
  if (stats.cancelled) return InstallError::kCancelled;
  if (!stats.refused.empty()) return InstallError::kUnsafeMedium;
  if (stats.outOfSpace) return InstallError::kMediumFull;
  return InstallError::kCopyFailed;
}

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

// Flushes the medium now and then while files go to it, on a thread of its
// own. A computer with memory to spare would otherwise hold hundreds of
// megabytes back until the flush after the copy, while the card stands idle;
// so the card writes from the first megabytes on. Its failures are left to
// that flush to find.
class FlushBehind {
 public:
  static constexpr uint64_t kEvery = 16 << 20;

  explicit FlushBehind(const std::filesystem::path& device) : device_(device) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // No thread: the flush after the copy does it all.
    }
  }
  ~FlushBehind() { Stop(); }
  FlushBehind(const FlushBehind&) = delete;
  FlushBehind& operator=(const FlushBehind&) = delete;

  void Written(uint64_t bytes) {
    std::lock_guard lock(mutex_);
    pending_ += bytes;
    if (pending_ >= kEvery) wake_.notify_one();
  }
  // One more flush of whatever is held back, without waiting for it; Stop
  // waits for it.
  void FlushNow() {
    std::lock_guard lock(mutex_);
    now_ = true;
    wake_.notify_one();
  }
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || now_ || pending_ >= kEvery; });
      // A flush asked for is made even when Stop came right after it.
      if (stop_ && !now_) return;
      pending_ = 0;
      now_ = false;
      lock.unlock();
      SyncFileSystem(device_);
      lock.lock();
    }
  }

  const std::filesystem::path device_;
  std::mutex mutex_;
  std::condition_variable wake_;
  uint64_t pending_ = 0;
  bool now_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// One medium's share of the run. Counts itself out of the copying media on
// every way out.
class Delivery {
 public:
  Delivery(const Prepared& p, Card& card)
      : p_(p),
        card_(card),
        failure_(*card.failure),
        variant_(*p.variant),
        device_(card.device),
        staging_(p.staging->path()) {}
  ~Delivery() { CopiesDone(); }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  bool Run() {
    if (p_.streamed) {
      if (!StreamWhileItArrives()) return false;
    } else {
      written_.emplace(staging_, *p_.archiveFiles);
      NameEntry();
      if (!RoomOnMedium(p_, card_, entry_, besideOld_) || !StartJournal() ||
          !StreamAllButConfiguration()) {
        return false;
      }
    }
    return ConfigurationAndCheck();
  }

 private:
  void NameEntry() {
    entry_ = PackageIdentity(*p_.package, staging_, p_.diag);
    entry_.since = JournalTimeNow();
    entry_.deviceProgram = p_.deviceProgram;
  }

  // Once everything but the configuration files is in place and flushed.
  bool ConfigurationAndCheck() {
    // The device shows its program's version from cfg.ini: that comes only
    // after the rest of the program read back intact.
    const size_t firstPhase = written_->files().size();
    const bool bringsDeviceConfig = !p_.deviceConfig.empty();
    if (variant_.verify && bringsDeviceConfig && !ReadBack(0)) return false;
    if (!card_.StillThere()) return Fail(failure_, InstallError::kNoDeviceFolder);
    bool ok = false;
    {
      std::unique_lock turn(*p_.configTurn, std::defer_lock);
      if (bringsDeviceConfig) {
        turn.lock();
        if (!SerialOfThisCard()) return false;
      }
      ok = CopyConfiguration();
    }
    p_.meter->Phase(InstallPhase::kWriting);
    const bool flushed =
        CopiesDone() ? FlushAndRemoveStaging(device_, *p_.staging) : SyncFileSystem(device_);
    if (!flushed && ok) ok = WriteFailed(InstallError::kFlushFailed);
    // A failed file is already a failure: nothing to read back.
    if (ok && variant_.verify) ok = ReadBack(bringsDeviceConfig ? firstPhase : 0);
    if (ok && !RemoveJournalEntry(device_.parent_path(), entry_, &failure_.journalError,
                                  JournalOptions())) {
      ok = JournalFailed();
    }
    // Swapped during the copy: the package did not all reach this card.
    if (ok && !card_.SameMedium()) ok = Fail(failure_, InstallError::kNoDeviceFolder);
    return ok;
  }

  // True for the last medium to finish copying, once.
  bool CopiesDone() {
    if (copyingDone_) return false;
    copyingDone_ = true;
    return p_.copying->fetch_sub(1) == 1;
  }

  JournalWriteOptions JournalOptions() const {
    JournalWriteOptions options;
    options.cancelled = card_.cancelled;
    return options;
  }

  bool JournalFailed() {
    return Fail(failure_,
                card_.cancelled() ? InstallError::kCancelled : InstallError::kJournalNotWritten);
  }

  // From here on the medium changes: a cut leaves the entry behind.
  bool StartJournal() {
    if (card_.target->beforeJournal) card_.target->beforeJournal();
    if (!card_.StillThere()) return Fail(failure_, InstallError::kNoDeviceFolder);
    // An entry of this version left by an earlier cut stays whatever happens
    // now: the medium may hold part of it. One of this very package already
    // says what a new one would, and a damaged package leaves it untouched.
    bool samePackage = false;
    for (const JournalEntry& there : ReadJournal(device_.parent_path()).entries) {
      if (there.SameVersion(entry_.name, entry_.version)) entryWasThere_ = true;
      if (there.SamePackage(entry_) && there.deviceProgram == entry_.deviceProgram) {
        samePackage = true;
      }
    }
    if (samePackage) return true;
    if (!AddJournalEntry(device_.parent_path(), entry_, &failure_.journalError, JournalOptions())) {
      return JournalFailed();
    }
    return true;
  }

  // A card pulled during the copy is named as such, not as a failed write.
  // Its folders may still look fine from cached attributes; asking for the
  // volume's free space reaches the file system itself.
  // Some drivers refuse a write on a full card with EPERM or EIO rather than
  // ENOSPC (fusefat does): a card left with almost nothing free is full.
  bool WriteFailed(InstallError error) {
    const std::optional<uint64_t> left = FreeBytes(device_);
    const bool there = card_.StillThere() && left.has_value();
    if (there && error == InstallError::kCopyFailed && *left < kFullCardBytes) {
      error = InstallError::kMediumFull;
    }
    return Fail(failure_, there ? error : InstallError::kNoDeviceFolder);
  }

  bool Copy() {
    if (CopyTree(staging_, device_, copy_, &copied_)) return true;
    failure_.mediumError = copied_.refused;
    return WriteFailed(CopyError(copied_));
  }

  // The inventory sees a version by the *.ini files beside its diag.bin, and
  // the device reads its program's version from cfg.ini: those come last,
  // once everything else is on the medium and flushed, so a copy cut at any
  // moment never makes a partial version look installed.
  // The rest goes to the medium as it comes out of the package, under names
  // of our own: only a package that came out whole puts them in place, and
  // any other end takes them away again, so a damaged package leaves the
  // medium as it was.
  bool StreamAllButConfiguration() {
    if (variant_.onTotal) variant_.onTotal(static_cast<int64_t>(p_.plannedBytes));
    copy_.onFileCopied = card_.target->onFileCopied;
    copy_.cancelled = card_.cancelled;
    if (!card_.StillThere()) return Fail(failure_, InstallError::kNoDeviceFolder);
    FlushBehind behind(device_);
    copy_.onBytes = [this, &behind](uint64_t bytes) {
      p_.meter->Add(bytes);
      behind.Written(bytes);
    };
    StreamCopy stream(device_, copy_);
    // A card that cannot hold the new files beside the old ones until the
    // end gets them once the package checked out, each put in place as soon
    // as it is written, so each old file's space comes back before the next.
    if (!besideOld_ && !p_.feed->Intact(card_.cancelled)) {
      if (card_.cancelled()) return Fail(failure_, InstallError::kCancelled);
      if (!entryWasThere_) RemoveJournalEntry(device_.parent_path(), entry_);
      return false;
    }
    size_t taken = 0;
    size_t file = 0;
    std::string relative;
    // One failed file does not stop the others, as in the copy of a tree.
    bool ok = true;
    while (p_.feed->Next(taken, file, relative, card_.cancelled)) {
      const size_t slash = relative.rfind('/');
      if (IsConfigurationFile(slash == std::string::npos ? relative : relative.substr(slash + 1))) {
        continue;
      }
      const std::filesystem::path source = staging_ / relative;
      ShowCopying();
      if (stream.Put(source, relative) && (besideOld_ || Commit(stream))) {
        p_.release->Written(source);
        continue;
      }
      ok = false;
      if (card_.cancelled() || stream.stats().outOfSpace) break;
    }
    if (card_.cancelled()) {
      // Nothing of it shows; the entry stays, as for any cut.
      stream.Discard();
      return Fail(failure_, InstallError::kCancelled);
    }
    if (!p_.feed->Intact(card_.cancelled)) {
      const bool gone = stream.Discard();
      // A cancel is this card's own; the entry stays, as for any cut.
      if (card_.cancelled()) return Fail(failure_, InstallError::kCancelled);
      // A damaged package leaves the medium as it was, its journal too. The
      // run names what was wrong with it.
      if (gone && !entryWasThere_) RemoveJournalEntry(device_.parent_path(), entry_);
      return false;
    }
    return PutInPlace(stream, behind, ok);
  }

  // Unpacking until the first file goes to the card.
  void ShowCopying() {
    if (!copying_) p_.meter->Phase(InstallPhase::kCopying);
    copying_ = true;
  }

  bool Commit(StreamCopy& stream) {
    return stream.Commit(
        [this](const std::filesystem::path& source, const std::filesystem::path& to) {
          if (variant_.verify) written_->Add(source, to, false);
        });
  }

  // Puts the streamed files in place (`ok`: all of them reached the card)
  // and flushes them; the configuration files follow.
  bool PutInPlace(StreamCopy& stream, FlushBehind& behind, bool ok) {
    ShowCopying();
    // The card writes out the last files while they are renamed into place,
    // rather than standing idle through the renames.
    behind.FlushNow();
    // Nothing written from here on refers to `behind`, which goes first.
    copy_.onBytes = p_.meter->Sink();
    const bool committed = Commit(stream);
    behind.Stop();
    if (!ok || !committed) {
      copied_ = stream.stats();
      failure_.mediumError = copied_.refused;
      return WriteFailed(CopyError(copied_));
    }
    p_.meter->Phase(InstallPhase::kWriting);
    if (!SyncFileSystem(device_)) return WriteFailed(InstallError::kFlushFailed);
    // What each configuration file on the medium must read back as, noted
    // as it is written.
    copy_.onFileWritten = [this](const std::filesystem::path& source,
                                 const std::filesystem::path& to) {
      if (variant_.verify) written_->Add(source, to, adapted_);
      p_.release->Written(source);
    };
    return true;
  }

  // Leaves the card as it was for the whole-package path.
  bool FallBack() {
    *card_.failure = InstallFailure{};
    card_.fellBack = true;
    return false;
  }

  // The package still arrives: its files go to the card under names of our
  // own as they come out, the medium marked first so that a cut is swept.
  // The journal names the package only once all of it checked out, just
  // before the files are put in place. Anything that goes wrong before
  // then takes the files away again, leaving the card as it was.
  bool StreamWhileItArrives() {
    copy_.onFileCopied = card_.target->onFileCopied;
    copy_.cancelled = card_.cancelled;
    const std::filesystem::path root = device_.parent_path();
    if (!card_.StillThere() || !MarkStreamedCopy(root)) return FallBack();
    FlushBehind behind(device_);
    copy_.onBytes = [this, &behind](uint64_t bytes) {
      p_.meter->Add(bytes);
      behind.Written(bytes);
    };
    StreamCopy stream(device_, copy_);
    // The mark stays while any copy might: the sweep takes both.
    const auto takeAway = [&stream, &root] {
      if (stream.Discard()) UnmarkStreamedCopy(root);
    };
    size_t taken = 0;
    size_t file = 0;
    std::string relative;
    bool ok = true;
    while (ok && p_.feed->Next(taken, file, relative, card_.cancelled)) {
      const size_t slash = relative.rfind('/');
      if (IsConfigurationFile(slash == std::string::npos ? relative : relative.substr(slash + 1))) {
        continue;
      }
      const std::filesystem::path source = staging_ / relative;
      ShowCopying();
      ok = stream.Put(source, relative);
      if (ok) p_.release->Written(source);
    }
    if (card_.cancelled()) {
      takeAway();
      return Fail(failure_, InstallError::kCancelled);
    }
    // A package that did not check out, or did not all arrive, is the run's
    // to name; a card that could not take the stream gets the whole package.
    if (!ok || !p_.feed->Intact(card_.cancelled)) {
      takeAway();
      if (card_.cancelled()) return Fail(failure_, InstallError::kCancelled);
      return ok ? false : FallBack();
    }
    written_.emplace(staging_, *p_.archiveFiles);
    NameEntry();
    if (variant_.onTotal) variant_.onTotal(static_cast<int64_t>(p_.plannedBytes));
    if (!RoomOnMedium(p_, card_, entry_, besideOld_)) {
      takeAway();
      return FallBack();
    }
    besideOld_ = true;  // they are beside the old ones already
    if (!StartJournal()) {
      takeAway();
      return false;
    }
    // From here the journal names the package, and with it where to sweep.
    UnmarkStreamedCopy(root);
    return PutInPlace(stream, behind, true);
  }

  // The device program's cfg.ini carries the serial of the card it goes to;
  // called with the media's turn held.
  bool SerialOfThisCard() {
    const std::string& serial = card_.target->card.serial;
    if (*p_.serialInConfig == serial) return true;
    if (!WriteProfileString(p_.deviceConfig, "SN", "SN", FromUtf8(serial, SystemAnsiCodePage()))) {
      return Fail(failure_, InstallError::kSerialNotWritten);
    }
    *p_.serialInConfig = serial;
    return true;
  }

  // The configuration files. The device's own cfg.ini is not copied with the
  // others: it is replaced on its own, once its new bytes read back intact.
  bool CopyConfiguration() {
    const bool bringsDeviceConfig = !p_.deviceConfig.empty();
    if (bringsDeviceConfig) deviceConfigName_ = p_.deviceConfig.filename().string();
    copy_.include = [this](std::string_view name) {
      return IsConfigurationFile(name) &&
             (deviceConfigName_.empty() || !EqualsNoCase(name, deviceConfigName_));
    };
    adapted_ = true;  // the configuration files may have been changed in staging
    p_.meter->Phase(InstallPhase::kCopying);
    if (!Copy()) return false;
    return !bringsDeviceConfig || ReplaceConfig();
  }

  bool ReplaceConfig() {
    const std::filesystem::path relative = p_.deviceConfig.lexically_relative(staging_);
    const ConfigReplace replaced = ReplaceDeviceConfig(p_.deviceConfig, device_, relative);
    if (!replaced.ok) {
      failure_.deviceConfigKept = replaced.error != InstallError::kFlushFailed;
      if (replaced.error != InstallError::kVerifyFailed) return WriteFailed(replaced.error);
      failure_.badFile = relative.generic_string();
      return Fail(failure_, InstallError::kVerifyFailed);
    }
    p_.meter->Add(replaced.bytes);
    // Read back once more with the rest: the card may still change it.
    copy_.onFileWritten(p_.deviceConfig, replaced.written);
    if (card_.target->onFileCopied) {
      card_.target->onFileCopied(static_cast<int64_t>(replaced.bytes));
    }
    return true;
  }

  bool ReadBack(size_t begin) {
    return ReadBackFiles(*written_, begin, written_->files().size(), device_, card_.cancelled,
                         *p_.meter, failure_);
  }

  const Prepared& p_;
  Card& card_;
  InstallFailure& failure_;
  const InstallVariant& variant_;
  const std::filesystem::path& device_;
  const std::filesystem::path& staging_;
  // Made once the package's files are all known.
  std::optional<WrittenFiles> written_;
  JournalEntry entry_;
  CopyOptions copy_;
  CopyStats copied_;
  std::string deviceConfigName_;
  bool adapted_ = false;
  bool copyingDone_ = false;
  bool copying_ = false;  // the copying phase was shown
  bool entryWasThere_ = false;
  bool besideOld_ = true;
};

}  // namespace

// Reads back the written files [begin, end); false after filling `failure`.
bool ReadBackFiles(const WrittenFiles& written, size_t begin, size_t end,
                   const std::filesystem::path& device, const std::function<bool()>& cancelled,
                   ProgressMeter& meter, InstallFailure& failure) {
  const auto& all = written.files();
  const std::vector<ExpectedFile> files(all.begin() + static_cast<std::ptrdiff_t>(begin),
                                        all.begin() + static_cast<std::ptrdiff_t>(end));
  meter.Phase(InstallPhase::kChecking);
  // A FUSE daemon that serves a block device reads it through the device's
  // own cache, which still holds what was just written.
  const DeviceCacheResult cache = DropDeviceCache(device);
  if (cache.outcome == DeviceCacheDrop::kImpossible) failure.cacheOnlyCheck = cache.why;
  const ReadBackResult check = ReadBack(files, cancelled, meter.Sink());
  if (check.cancelled) return Fail(failure, InstallError::kCancelled);
  if (check.firstBad) {
    failure.badFile = files[*check.firstBad].path.lexically_relative(device).generic_string();
    return Fail(failure, InstallError::kVerifyFailed);
  }
  return true;
}

void Deliver(const Prepared& p, Card& card) {
  // Nothing to deliver from a package whose plan never came.
  if (!p.streamed && !p.feed->WaitPlanned(card.cancelled)) {
    if (card.cancelled()) Fail(*card.failure, InstallError::kCancelled);
    p.copying->fetch_sub(1);
    return;
  }
  Delivery(p, card).Run();
}

}  // namespace zantor::install_detail
