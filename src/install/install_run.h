// The pieces one install run is made of, shared by the files of its phases:
// the look at each card, the plan and space checks, unpacking, the journal
// steps, the two copy phases and the read-back.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/medium_journal.h"
#include "install/installer.h"
#include "install/progress_meter.h"
#include "install/read_back.h"
#include "install/staging_folder.h"
#include "platform/volume.h"

namespace zantor::install_detail {

// Less free space than this after a failed write is a full card.
inline constexpr uint64_t kFullCardBytes = 64 << 10;

inline bool Fail(InstallFailure& failure, InstallError error) {
  failure.error = error;
  return false;
}

// The package file's name without its extension.
std::string BaseName(const std::filesystem::path& package);

// The files the inventory sees a version by: every *.ini.
bool IsConfigurationFile(std::string_view name);

// The device program's package, known by the variant's marker in its path.
bool IsDeviceProgram(const std::filesystem::path& package, const InstallVariant& variant);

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

// The files as they come out of the package, for the media's copiers, and
// the verdict on the package once all of it came out and was adapted.
class UnpackFeed {
 public:
  // The unpacker's side.
  void Planned() {
    std::lock_guard lock(mutex_);
    planned_ = true;
    changed_.notify_all();
  }
  // `path`: the file's relative path below staging.
  void FileOut(size_t file, const std::string& path) {
    std::lock_guard lock(mutex_);
    out_.emplace_back(file, path);
    changed_.notify_all();
  }
  // The first verdict stands.
  void Finish(bool intact) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    intact_ = intact;
    changed_.notify_all();
  }

  // The copiers' side; `cancelled` is polled while they wait. False when the
  // package ended before it was planned, or on a cancel.
  bool WaitPlanned(const std::function<bool()>& cancelled) {
    return Wait(cancelled, [this] { return planned_ || finished_; }) && planned_;
  }
  // The next file after the `taken` already had: true with its index and
  // path, false once none is left to come (or on a cancel).
  bool Next(size_t& taken, size_t& file, std::string& path,
            const std::function<bool()>& cancelled) {
    if (!Wait(cancelled, [&] { return taken < out_.size() || finished_; })) return false;
    std::lock_guard lock(mutex_);
    if (taken >= out_.size()) return false;
    file = out_[taken].first;
    path = out_[taken].second;
    ++taken;
    return true;
  }
  // Whether the package checked out whole; waits for the verdict.
  bool Intact(const std::function<bool()>& cancelled) {
    return Wait(cancelled, [this] { return finished_; }) && intact_;
  }

 private:
  template <typename Ready>
  bool Wait(const std::function<bool()>& cancelled, Ready ready) {
    std::unique_lock lock(mutex_);
    while (!ready()) {
      // A cancel comes from outside: look for it now and then.
      changed_.wait_for(lock, std::chrono::milliseconds(50));
      if (!ready() && cancelled && cancelled()) return false;
    }
    return true;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<size_t, std::string>> out_;
  bool planned_ = false;
  bool finished_ = false;
  bool intact_ = false;
};

// One medium of the run, from its first look to its result.
struct Card {
  const InstallTarget* target = nullptr;
  InstallFailure* failure = nullptr;
  std::filesystem::path device;  // its Velmora folder
  std::function<bool()> cancelled;
  bool active = false;
  // A streamed install that left the card as it was for the whole-package
  // path to do it (see InstallGrowingPackage).
  bool fellBack = false;
  // Still the card the run was given: the full look before and after the
  // package, the lighter one while it is copied (see CardTarget).
  bool SameMedium() const { return target->card.SameMedium(); }
  bool StillThere() const { return target->card.StillThere(); }
};

// What every medium shares. The package's plan (archiveFiles, diag,
// deviceProgram, plannedBytes) is there once the feed says planned; what
// adapting gives (deviceConfig, copyBytes) once it gave its verdict.
struct Prepared {
  UnpackFeed* feed = nullptr;
  // Unpacked while the package still arrives: files come out before the
  // plan, which (with `package`) is there only with the verdict.
  bool streamed = false;
  uint64_t plannedBytes = 0;  // the files' declared sizes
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

// The refusals that come before anything is unpacked, from the archive's
// directory: entries outside the package's own folder, two entries on one
// name, overlapping or absurdly inflated members, and declared sizes beyond
// the staging folder's or a medium's free space. A medium that cannot take
// the package fails alone; false when the package fails for every medium
// (`shared` says why). An archive that cannot be read is left to the unpacker.
bool PlanFits(const std::filesystem::path& package, const InstallVariant& variant,
              const std::filesystem::path& staging, std::vector<Card>& cards, size_t& active,
              InstallFailure& shared);

// What the medium must have free to take the package whole, less what the
// version already on it takes; false after filling `failure` when it has not.
// `besideOld` tells whether it also takes the package beside that version.
bool RoomOnMedium(const Prepared& p, const Card& card, const JournalEntry& entry, bool& besideOld);

// Unpacks the package into staging, checked whole; false after filling
// `shared`. `archiveFiles` gets what the read-back compares with; `hooks`
// follow the files as they come out.
bool Unpack(const std::filesystem::path& package, const InstallVariant& variant,
            const StagingFolder& staging, ProgressMeter& meter,
            std::vector<ArchiveFile>& archiveFiles, const ExtractHooks& hooks,
            InstallFailure& shared);

// The diag.bin of the package's files (empty when none), below staging.
std::filesystem::path DiagOfPlan(const std::filesystem::path& staging,
                                 const std::vector<ArchiveFile>& files);

// Adapts the unpacked package: the device program's cfg.ini takes the
// serial of `firstSerial` (so a cfg.ini that cannot take one fails before
// anything is copied), any other package writes its language configuration
// beside diag.bin and may not bring a cfg.ini. False after filling `shared`.
bool Adapt(Prepared& p, const std::string& firstSerial, std::string& serialInConfig,
           InstallFailure& shared);

// The journal entry of a package, named as the inventory will list it.
// `diag` is the diag.bin found in the staging tree (empty when none).
JournalEntry PackageIdentity(const std::filesystem::path& package,
                             const std::filesystem::path& staging,
                             const std::filesystem::path& diag);

// From the journal entry to the read-back, onto one medium.
void Deliver(const Prepared& p, Card& card);

// The device's cfg.ini carries its serial number: the old one is replaced
// only by a new one that the medium has given back intact. The new bytes go
// to a name of our own beside it, are flushed and read back from the device,
// and only then renamed over it; any failure before the rename removes the
// new file and leaves the old one as it was.
struct ConfigReplace {
  bool ok = false;
  uint64_t bytes = 0;  // written
  std::filesystem::path written{};
  InstallError error = InstallError::kNone;
};
ConfigReplace ReplaceDeviceConfig(const std::filesystem::path& source,
                                  const std::filesystem::path& device,
                                  const std::filesystem::path& relative);

// Reads back the written files [begin, end); false after filling `failure`.
bool ReadBackFiles(const WrittenFiles& written, size_t begin, size_t end,
                   const std::filesystem::path& device, const std::function<bool()>& cancelled,
                   ProgressMeter& meter, InstallFailure& failure);

}  // namespace zantor::install_detail
