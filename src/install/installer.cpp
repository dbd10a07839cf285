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

// One copier per medium; a single medium is served on this thread, under
// the run's own guard. With several, each medium catches what must not leave
// its copier (or this thread, when no copier could be started for it), so
// the others go on.
void DeliverOntoCards(const Prepared& p, std::vector<Card>& cards, size_t active) {
  if (active == 1) {
    for (Card& card : cards) {
      if (card.active) install_detail::Deliver(p, card);
    }
    return;
  }
  const auto guarded = [&p](Card& card) {
    try {
      install_detail::Deliver(p, card);
    } catch (const std::bad_alloc&) {
      card.failure->error = InstallError::kOutOfMemory;
    }
  };
  std::vector<std::thread> copiers;
  copiers.reserve(active);
  for (Card& card : cards) {
    if (!card.active) continue;
    try {
      copiers.emplace_back(guarded, std::ref(card));
      continue;
    } catch (const std::system_error&) {
      // No thread: this medium waits for this one.
    }
    guarded(card);
  }
  for (std::thread& copier : copiers) copier.join();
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
  if (!install_detail::Unpack(package, variant, staging, meter, archiveFiles, shared)) {
    return failAll();
  }

  Prepared p;
  p.package = &package;
  p.variant = &variant;
  p.staging = &staging;
  p.archiveFiles = &archiveFiles;
  const Card& first =
      *std::find_if(cards.begin(), cards.end(), [](const Card& c) { return c.active; });
  std::string serialInConfig;
  if (!install_detail::Adapt(p, first.target->card.serial, serialInConfig, shared)) {
    return failAll();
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
  DeliverOntoCards(p, cards, active);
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
