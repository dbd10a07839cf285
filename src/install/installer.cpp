// The install driver: one package onto the cards it is given. Each card is
// looked at, the package is planned, unpacked and adapted once, then
// delivered onto every card in parallel.
#include "install/installer.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "install/install_run.h"
#include "install/package_header.h"
#include "platform/directory.h"
#include "platform/volume.h"

namespace zantor {

namespace {

using install_detail::Card;
using install_detail::Fail;
using install_detail::Prepared;
using install_detail::ProgressMeter;
using install_detail::StagingRelease;

// The first look at each card; the number of those that may be installed onto.
size_t LookAtCards(const std::vector<InstallTarget>& targets, const InstallVariant& variant,
                   std::vector<InstallFailure>& failures, std::vector<Card>& cards) {
  size_t active = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    Card& card = cards[i];
    const CardTarget& medium = targets[i].card;
    card.target = &targets[i];
    card.failure = &failures[i];
    card.cancelled = [&variant, &target = targets[i]] {
      return (variant.cancelled && variant.cancelled()) || (target.cancelled && target.cancelled());
    };
    card.device = medium.deviceFolder;
    // A device medium always has its Velmora folder. Without it the medium is
    // gone (a pulled card leaves its empty mount point) and nothing is written.
    if (medium.error != InstallError::kNone) {
      card.failure->mediumError = medium.mediumError;
      Fail(*card.failure, medium.error);
      continue;
    }
    if (!card.SameMedium()) {
      Fail(*card.failure, InstallError::kNoDeviceFolder);
      continue;
    }
    // Unpacking hundreds of megabytes for a medium that takes nothing helps no one.
    if (IsReadOnlyVolume(card.device)) {
      Fail(*card.failure, InstallError::kReadOnlyMedium);
      continue;
    }
    card.active = true;
    ++active;
  }
  return active;
}

// Delivers onto one medium; what must not leave its copier is caught there,
// so the others go on.
void GuardedDeliver(const Prepared& p, Card& card) {
  try {
    install_detail::Deliver(p, card);
  } catch (const std::bad_alloc&) {
    card.failure->error = InstallError::kOutOfMemory;
  }
}

// The copiers of the media, one each, started before the package is
// unpacked so that each writes files as soon as they come out. A medium
// that could get no thread is served after unpacking, on this one.
class Copiers {
 public:
  Copiers(const Prepared& p, std::vector<Card>& cards) : p_(p) {
    for (Card& card : cards) {
      if (!card.active) continue;
      try {
        threads_.emplace_back(GuardedDeliver, std::cref(p), std::ref(card));
        continue;
      } catch (const std::system_error&) {
        // No thread: this medium waits for the whole package.
      }
      later_.push_back(&card);
    }
  }
  // On the way out by an exception, the copiers learn that no verdict comes.
  ~Copiers() {
    p_.feed->Finish(false);
    Join();
  }
  Copiers(const Copiers&) = delete;
  Copiers& operator=(const Copiers&) = delete;

  // Called once the feed has its verdict.
  void Join() {
    for (Card* card : later_) GuardedDeliver(p_, *card);
    later_.clear();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  const Prepared& p_;
  std::vector<std::thread> threads_;
  std::vector<Card*> later_;
};

// The size of the configuration files below staging: what adapting may
// have changed.
uint64_t ConfigurationBytes(const std::filesystem::path& folder) {
  uint64_t bytes = 0;
  for (const DirEntry& entry : ListDirectory(folder)) {
    if (entry.isDirectory) {
      bytes += ConfigurationBytes(folder / entry.name);
    } else if (entry.isRegular && install_detail::IsConfigurationFile(entry.name)) {
      std::error_code error;
      const uintmax_t size = std::filesystem::file_size(folder / entry.name, error);
      if (!error) bytes += size;
    }
  }
  return bytes;
}

// What the language configuration written beside diag.bin adds to the copy,
// before it is written for good (the unpacker would overwrite it now): it is
// written once to be measured.
uint64_t LanguageConfigBytes(const std::filesystem::path& package, const Prepared& p,
                             const std::vector<ArchiveFile>& files) {
  if (p.deviceProgram || p.diag.empty()) return 0;
  const std::string name = LanguageConfigName(PackageLanguageCode(package));
  if (name.empty()) return 0;
  const std::filesystem::path folder = p.diag.parent_path();
  const std::filesystem::path written = folder / name;
  WriteLanguageConfig(package, folder);
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(written, error);
  std::error_code ignored;
  std::filesystem::remove(written, ignored);
  if (error) return 0;
  const std::string relative = written.lexically_relative(p.staging->path()).generic_string();
  for (const ArchiveFile& file : files) {
    if (file.path == relative) return size - std::min<uint64_t>(size, file.size);
  }
  return size;
}

void InstallOnto(const std::filesystem::path& package, const std::vector<InstallTarget>& targets,
                 const InstallVariant& variant, std::vector<InstallFailure>& failures) {
  std::vector<Card> cards(targets.size());
  size_t active = LookAtCards(targets, variant, failures, cards);
  if (active == 0) return;
  InstallFailure shared;
  const auto failAll = [&] {
    for (Card& card : cards) {
      if (card.active) *card.failure = shared;
    }
  };

  // Folders left by a run that was killed or lost power.
  RemoveDeadStagingFolders();
  std::filesystem::path created = MakeStagingFolder(install_detail::BaseName(package));
  if (created.empty()) {
    Fail(shared, InstallError::kNoStagingFolder);
    return failAll();
  }
  StagingFolder staging(created);
  if (!install_detail::PlanFits(package, variant, staging.path(), cards, active, shared)) {
    if (shared.error != InstallError::kNone) failAll();
    return;
  }
  std::vector<ArchiveFile> archiveFiles;
  ProgressMeter meter(variant.onProgress, variant.verify, active);
  install_detail::UnpackFeed feed;
  StagingRelease release(active);
  std::mutex configTurn;
  std::atomic<size_t> copying{active};
  std::string serialInConfig;
  Prepared p;
  p.feed = &feed;
  p.package = &package;
  p.variant = &variant;
  p.staging = &staging;
  p.archiveFiles = &archiveFiles;
  p.release = &release;
  p.configTurn = &configTurn;
  p.serialInConfig = &serialInConfig;
  p.copying = &copying;
  p.meter = &meter;

  // The plan is read before the copiers look at it (the feed's lock orders it).
  ExtractHooks hooks;
  uint64_t configPlanned = 0;
  uint64_t declared = 0;
  hooks.planned = [&] {
    p.diag = install_detail::DiagOfPlan(staging.path(), archiveFiles);
    p.deviceProgram = install_detail::IsDeviceProgram(package, variant);
    for (const ArchiveFile& file : archiveFiles) {
      p.plannedBytes += file.size;
      const size_t slash = file.path.rfind('/');
      if (install_detail::IsConfigurationFile(
              slash == std::string::npos ? file.path : file.path.substr(slash + 1))) {
        configPlanned += file.size;
      }
    }
    meter.UnpackTotal(p.plannedBytes);
    declared = p.plannedBytes;
    p.plannedBytes += LanguageConfigBytes(package, p, archiveFiles);
    meter.CopyTotal(p.plannedBytes);
    p.copyBytes = p.plannedBytes;
    feed.Planned();
  };
  hooks.fileOut = [&feed](size_t file) { feed.FileOut(file); };

  meter.Phase(InstallPhase::kUnpacking);
  bool intact = false;
  {
    Copiers copiers(p, cards);
    const Card& first =
        *std::find_if(cards.begin(), cards.end(), [](const Card& c) { return c.active; });
    intact =
        install_detail::Unpack(package, variant, staging, meter, archiveFiles, hooks, shared) &&
        install_detail::Adapt(p, first.target->card.serial, serialInConfig, shared);
    if (intact) {
      // Adapting rewrote configuration files: the copy's size follows them.
      p.copyBytes = declared - configPlanned + ConfigurationBytes(staging.path());
      meter.CopyTotal(p.copyBytes);
    }
    feed.Finish(intact);
    copiers.Join();
  }
  if (!intact) return failAll();
  const bool anyInstalled = std::any_of(cards.begin(), cards.end(), [](const Card& card) {
    return card.active && card.failure->error == InstallError::kNone;
  });
  if (anyInstalled) meter.Finish();
}

}  // namespace

bool InstallPackage(const std::filesystem::path& package, const CardTarget& card,
                    const InstallVariant& variant, InstallFailure* failure) {
  InstallTarget target;
  target.card = card;
  target.onFileCopied = variant.onFileCopied;
  target.beforeJournal = variant.beforeJournal;
  std::vector<InstallFailure> failures = InstallPackageOnto(package, {target}, variant);
  const bool installed = failures[0].error == InstallError::kNone;
  if (failure != nullptr) *failure = std::move(failures[0]);
  return installed;
}

bool InstallPackage(const std::filesystem::path& package, const std::string& deviceFolder,
                    const std::string& deviceSerial, const InstallVariant& variant,
                    InstallFailure* failure) {
  std::filesystem::path folder(deviceFolder);
  while (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();
  return InstallPackage(package, OpenCardTarget(folder.parent_path(), deviceSerial), variant,
                        failure);
}

// Nothing of the run's own failures leaves it: a lack of memory on its
// thread fails every card that was not done yet.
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
