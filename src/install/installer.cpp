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
#include "install/stream_archive.h"
#include "platform/directory.h"
#include "platform/volume.h"

namespace zantor {

namespace {

using install_detail::Card;
using install_detail::Fail;
using install_detail::Prepared;
using install_detail::ProgressMeter;
using install_detail::StagingRelease;

// What one package's run shares between its unpacking and the cards'
// copiers, for `media` cards.
struct RunShared {
  RunShared(const InstallVariant& variant, size_t media)
      : meter(variant.onProgress, variant.verify, media), release(media), copying(media) {}

  Prepared Bind(const std::filesystem::path& package, const InstallVariant& variant,
                const StagingFolder& staging) {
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
    return p;
  }

  std::vector<ArchiveFile> archiveFiles;
  ProgressMeter meter;
  install_detail::UnpackFeed feed;
  StagingRelease release;
  std::mutex configTurn;
  std::atomic<size_t> copying;
  std::string serialInConfig;
};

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

struct Sizes {
  uint64_t declared = 0;  // the files' declared sizes
  uint64_t config = 0;    // of those, the configuration files'
};

// What the media need of the package's plan, once its files are known.
void Plan(Prepared& p, const std::vector<ArchiveFile>& files, Sizes& sizes) {
  const std::filesystem::path& package = *p.package;
  p.diag = install_detail::DiagOfPlan(p.staging->path(), files);
  p.deviceProgram = install_detail::IsDeviceProgram(package, *p.variant);
  p.plannedBytes = 0;
  for (const ArchiveFile& file : files) {
    p.plannedBytes += file.size;
    const size_t slash = file.path.rfind('/');
    if (install_detail::IsConfigurationFile(
            slash == std::string::npos ? file.path : file.path.substr(slash + 1))) {
      sizes.config += file.size;
    }
  }
  p.meter->UnpackTotal(p.plannedBytes);
  sizes.declared = p.plannedBytes;
  p.plannedBytes += LanguageConfigBytes(package, p, files);
  p.meter->CopyTotal(p.plannedBytes);
  p.copyBytes = p.plannedBytes;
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
  RunShared run(variant, active);
  Prepared p = run.Bind(package, variant, staging);
  std::vector<ArchiveFile>& archiveFiles = run.archiveFiles;
  ProgressMeter& meter = run.meter;
  install_detail::UnpackFeed& feed = run.feed;
  std::string& serialInConfig = run.serialInConfig;

  // The plan is read before the copiers look at it (the feed's lock orders it).
  ExtractHooks hooks;
  Sizes sizes;
  hooks.planned = [&] {
    Plan(p, archiveFiles, sizes);
    feed.Planned();
  };
  hooks.fileOut = [&feed, &archiveFiles](size_t file) {
    feed.FileOut(file, archiveFiles[file].path);
  };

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
      p.copyBytes = sizes.declared - sizes.config + ConfigurationBytes(staging.path());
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

GrowingInstall GrowingOnto(GrowingFile& file, const InstallTarget& target,
                           const InstallVariant& variant, InstallFailure& failure) {
  const std::vector<InstallTarget> targets{target};
  std::vector<InstallFailure> failures(1);
  std::vector<Card> cards(1);
  // A card that cannot be written is the whole-package path's to name.
  if (LookAtCards(targets, variant, failures, cards) == 0) return GrowingInstall::kFallBack;
  Card& card = cards[0];
  // Its name once whole: the partial file's, less ".part".
  std::filesystem::path package = file.path();
  if (package.extension() == ".part") package.replace_extension();
  RemoveDeadStagingFolders();
  const std::filesystem::path created = MakeStagingFolder(install_detail::BaseName(package));
  if (created.empty()) return GrowingInstall::kFallBack;
  StagingFolder staging(created);
  RunShared run(variant, 1);
  Prepared p = run.Bind(package, variant, staging);
  p.streamed = true;
  std::vector<ArchiveFile>& archiveFiles = run.archiveFiles;
  ProgressMeter& meter = run.meter;
  install_detail::UnpackFeed& feed = run.feed;
  std::string& serialInConfig = run.serialInConfig;

  StreamHooks hooks;
  uint64_t unpacked = 0;
  hooks.fileOut = [&feed](size_t index, const std::string& path) { feed.FileOut(index, path); };
  // Until the plan is known, what came out so far stands for it.
  hooks.onBytes = [&meter, &unpacked](uint64_t piece) {
    unpacked += piece;
    meter.UnpackTotal(unpacked);
    meter.Add(piece);
  };
  meter.Phase(InstallPhase::kUnpacking);
  GrowingInstall outcome = GrowingInstall::kFallBack;
  bool intact = false;
  {
    Copiers copiers(p, cards);
    const StreamResult streamed =
        StreamArchive(file, staging.path(), archiveFiles, hooks, variant.cancelled);
    const bool whole =
        streamed.outcome == StreamOutcome::kWhole && file.WaitWhole(variant.cancelled);
    if (card.cancelled()) {
      outcome = GrowingInstall::kCancelled;
    } else if (streamed.outcome == StreamOutcome::kEnded ||
               (streamed.outcome == StreamOutcome::kWhole && !whole)) {
      outcome = GrowingInstall::kNotWhole;
    } else if (whole) {
      // Checked whole as the whole-package path would: the directory must
      // list just what came out, and pass the same refusals.
      package = file.finalPath();
      // A card of its own for the plan: the copier writes to the run's.
      InstallFailure scratch;
      std::vector<Card> planned(1);
      planned[0].target = card.target;
      planned[0].failure = &scratch;
      planned[0].device = card.device;
      planned[0].cancelled = card.cancelled;
      planned[0].active = true;
      size_t active = 1;
      InstallFailure shared;
      intact =
          !archiveFiles.empty() && DirectoryAgrees(package, streamed) &&
          install_detail::PlanFits(package, variant, staging.path(), planned, active, shared) &&
          shared.error == InstallError::kNone;
      if (intact) {
        Sizes sizes;
        Plan(p, archiveFiles, sizes);
        feed.Planned();
        intact = install_detail::Adapt(p, target.card.serial, serialInConfig, shared);
        if (intact) {
          p.copyBytes = sizes.declared - sizes.config + ConfigurationBytes(staging.path());
          meter.CopyTotal(p.copyBytes);
          outcome = GrowingInstall::kDone;
        }
      }
    }
    feed.Finish(intact);
    copiers.Join();
  }
  if (outcome == GrowingInstall::kDone && card.fellBack) outcome = GrowingInstall::kFallBack;
  if (outcome == GrowingInstall::kCancelled || card.failure->error == InstallError::kCancelled) {
    failure = InstallFailure{};
    failure.error = InstallError::kCancelled;
    return GrowingInstall::kCancelled;
  }
  if (outcome != GrowingInstall::kDone) return outcome;
  failure = failures[0];
  if (failure.error == InstallError::kNone) meter.Finish();
  return outcome;
}

}  // namespace

GrowingInstall InstallGrowingPackage(GrowingFile& file, const CardTarget& card,
                                     const InstallVariant& variant, InstallFailure* failure) {
  InstallTarget target;
  target.card = card;
  target.onFileCopied = variant.onFileCopied;
  target.beforeJournal = variant.beforeJournal;
  InstallFailure local;
  InstallFailure& out = failure != nullptr ? *failure : local;
  out = InstallFailure{};
  try {
    return GrowingOnto(file, target, variant, out);
  } catch (const std::bad_alloc&) {
    // Nothing of it shows before the journal: the whole-package path may try.
    return GrowingInstall::kFallBack;
  }
}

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
