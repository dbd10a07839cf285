// InstallWorker: installs every package of downloadedQueue onto the medium and
// records it in DownLoad/UpdateInfo.txt.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/messages.h"
#include "install/card_target.h"
#include "install/installer.h"
#include "install/package_header.h"
#include "online/engine_state.h"
#include "online/file_util.h"
#include "platform/codepage.h"

namespace zantor::online_detail {
namespace {

// How long one wait for work may last before the end event is looked at
// again; a Wake ends it sooner.
constexpr auto kIdleWait = std::chrono::milliseconds(500);

// The log entry: UTF-16LE code units, no BOM, then the bytes CR LF.
std::string LogEntry(const std::string& packageFile) {
  std::string entry;
  for (char16_t unit : Utf8ToUtf16(packageFile)) {
    entry.push_back(static_cast<char>(unit & 0xFF));
    entry.push_back(static_cast<char>(unit >> 8));
  }
  entry.append("\r\n");
  return entry;
}

// The package itself is at fault (its header, or its archive), not the medium.
// A header that cannot be read leaves no reason at all.
bool PackageIsDamaged(const InstallFailure& failure) {
  switch (failure.error) {
    case InstallError::kNone:
    case InstallError::kUnreadableArchive:
    case InstallError::kEmptyArchive:
    case InstallError::kDamagedEntries:
    case InstallError::kEntryOutsideFolder:
    case InstallError::kEntriesCollide:
    case InstallError::kOverlappingEntries:
    case InstallError::kInflatedEntry:
      return true;
    default:
      return false;
  }
}

class InstallRun {
 public:
  InstallRun(std::shared_ptr<EngineState> state, std::shared_ptr<WorkerRun> run, InstallInput input)
      : state_(std::move(state)), run_(std::move(run)), input_(std::move(input)) {}

  void Run() {
    try {
      RunSteps();
    } catch (...) {
      End(INSTALLS_END_FAULT);
    }
  }

 private:
  void End(int64_t how = INSTALLS_END_NORMAL) {
    // The card is let go before the end is told: the view may eject it.
    medium_.reset();
    log_.Close();
    run_->slotNone.store(true);
    state_->Post(*run_, InstallEvent{InstallEvent::Kind::kAllDone, -1, how});
  }

  void RunSteps() {
    const std::string logPath = state_->DownloadFolder() + "UpdateInfo.txt";
    log_.Reset(OpenForWrite(logPath));
    if (!log_.valid()) log_.Reset(OpenForWrite(logPath));
    if (!log_.valid()) return End(INSTALLS_END_NO_LOG);
    // Several cards' workers may write it at once: each entry goes to its
    // end whole, never over another's.
    if (const int flags = ::fcntl(log_.get(), F_GETFL); flags >= 0) {
      ::fcntl(log_.get(), F_SETFL, flags | O_APPEND);
    }

    RunTarget progress(*state_, *run_);
    InstallVariant variant = OnlineInstallVariant(progress);
    EngineState* state = state_.get();
    variant.cancelled = [state] { return state->abortInstall.load(); };
    variant.verify = state->settings.verifyInstalls;
    // Opened once: nothing is installed onto another card than the one the
    // run began with (a card swapped for another at the same mount point is
    // another folder, and a pulled one leaves none), and what our killed runs
    // left on it is swept.
    medium_ = OpenCardTarget(input_.deviceRoot, input_.serial);
    TaskItem item;
    bool endSeen = false;
    for (;;) {
      // A stopped run installs nothing more (the package under way is finished).
      if (run_->cancelled.load()) return End();
      if (!state_->downloadedQueue.Take(item)) {
        if (const std::shared_ptr<StreamedDownload> stream = ClaimStream()) {
          InstallStreamed(*stream, progress, variant);
          continue;
        }
        // The end comes only from an empty queue found after the end event:
        // the last package may have been pushed between the Take above and
        // the event, so the queue is looked at once more. Seeing the event
        // consumes it.
        if (endSeen) return End();
        if (run_->endSignalled.exchange(false)) {
          endSeen = true;
          continue;
        }
        state_->downloadedQueue.WaitNotEmpty(kIdleWait);
        continue;
      }
      Install(item, progress, variant);
    }
  }

  // The download under way, when this worker is idle and may install it as
  // it arrives. The download worker queues every earlier package before it
  // offers the next, so an empty queue after the offer was seen means none
  // comes before it; and once it is whole it can no longer be claimed, and
  // is queued as any other. Null when there is none.
  std::shared_ptr<StreamedDownload> ClaimStream() {
    if (!state_->settings.installWhileDownloading || !medium_->SameMedium()) return nullptr;
    std::shared_ptr<StreamedDownload> stream = state_->CurrentStream();
    if (!stream || !state_->downloadedQueue.IsEmpty() || !stream->file.Claim()) return nullptr;
    return stream;
  }

  // Installs the package while it downloads. Whatever does not go that
  // way leaves the card as it was; once the download is whole the package
  // is then installed as any other, and one that does not arrive whole is
  // the download's to report. The download worker tells the install's
  // start once the package is whole (see StreamSlot).
  void InstallStreamed(StreamedDownload& stream, RunTarget& progress, InstallVariant& variant) {
    const TaskItem& item = stream.item;
    progress.SetRow(item.row);
    progress.StreamOf(&stream.file);
    InstallVariant streamed = variant;
    streamed.ownVehicle = item.name;
    InstallFailure failure;
    const GrowingInstall outcome = InstallGrowingPackage(stream.file, *medium_, streamed, &failure);
    progress.StreamOf(nullptr);
    const std::string package = state_->DownloadFolder() + item.packageFile;
    switch (outcome) {
      case GrowingInstall::kDone:
        return Report(item, package, failure.error == InstallError::kNone, failure);
      case GrowingInstall::kFallBack:
        if (stream.file.WaitWhole([this] { return run_->cancelled.load(); })) {
          Install(item, progress, variant, true);
        }
        return;
      case GrowingInstall::kCancelled:
        // Its row shows the install once the package was whole.
        if (stream.file.whole()) Report(item, package, false, failure);
        return;
      case GrowingInstall::kNotWhole:
        return;
    }
  }

  // `started`: its row already shows the install.
  void Install(const TaskItem& item, RunTarget& progress, InstallVariant& variant,
               bool started = false) {
    const CardTarget& medium = *medium_;
    progress.SetRow(item.row);
    if (!started) state_->Post(*run_, InstallEvent{InstallEvent::Kind::kStarted, item.row});
    const std::string package = state_->DownloadFolder() + item.packageFile;
    std::string infoText;
    InstallFailure failure;
    bool installed = false;
    // A card that went is named as such before the package is looked at,
    // so a package is never taken for damaged for want of a card.
    if (!medium.SameMedium()) {
      failure.error = InstallError::kNoDeviceFolder;
    } else if (ReadPackageHeader(package, infoText)) {
      // A vehicle's package writes into that vehicle's folder alone (the
      // device program's package, known by the marker, anywhere).
      variant.ownVehicle = item.name;
      installed = InstallPackage(package, medium, variant, &failure);
    }
    Report(item, package, installed, failure);
  }

  void Report(const TaskItem& item, const std::string& package, bool installed,
              const InstallFailure& failure) {
    if (!installed) {
      // A damaged package would otherwise be used again by the next run.
      if (PackageIsDamaged(failure)) ::unlink(package.c_str());
      // No account from the installer: the package header itself is damaged.
      std::optional<InstallFailure> why;
      if (failure.error != InstallError::kNone) why = failure;
      state_->Post(*run_, InstallEvent{InstallEvent::Kind::kFailed, item.row, 0, std::move(why),
                                       failure.cacheOnlyCheck});
      return;
    }
    if (log_.valid()) {
      const std::string entry = LogEntry(item.packageFile);
      WriteAll(log_.get(), entry.data(), entry.size());
    }
    state_->Post(*run_, InstallEvent{InstallEvent::Kind::kInstalled, item.row, 0, std::nullopt,
                                     failure.cacheOnlyCheck});
  }

  std::shared_ptr<EngineState> state_;
  std::shared_ptr<WorkerRun> run_;
  InstallInput input_;
  UniqueFd log_;
  std::optional<CardTarget> medium_;
};

}  // namespace

void RunInstallWorker(std::shared_ptr<EngineState> state, std::shared_ptr<WorkerRun> run,
                      InstallInput input) {
  RunWorkerThread<InstallRun>("zantor-install", *run, state, run, std::move(input));
}

}  // namespace zantor::online_detail
