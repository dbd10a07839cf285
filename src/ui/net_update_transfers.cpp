// The online update view's transfers: starting a pass, what the workers
// report of each package, the bar, the download line, the retry and the end
// of a run.
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QRegularExpression>
#include <chrono>
#include <thread>

#include "core/global_data.h"
#include "core/messages.h"
#include "install/eject_message.h"
#include "install/run_outcome.h"
#include "online/net_progress_text.h"
#include "online/server_endpoint.h"
#include "online/status_strings.h"
#include "platform/codepage.h"
#include "platform/shown_text.h"
#include "platform/volume.h"
#include "ui/bitmap_button.h"
#include "ui/card_ejector.h"
#include "ui/dialogs.h"
#include "ui/edges.h"
#include "ui/net_update_view.h"
#include "ui/net_update_view_parts.h"

namespace zantor {

using namespace net_view;  // the view's string numbers and layout

// ---- Transfers -------------------------------------------------------------

void CNetUpdateView::UpdateClicked() {
  // A package a stopped worker is still copying must end before another
  // install writes to the medium.
  if (engine_->IsStoppedInstallRunning()) {
    ApplyControls();
    return;
  }
  // The card may have become read-only since the controls were set.
  CheckCard();
  if (!refusal_.isEmpty()) {
    ApplyControls();
    update();
    return;
  }
  // The offered packages' sizes are still being asked for: the run starts
  // once they are known and fit.
  if (AskingSizes()) {
    startWhenSized_ = true;
    statusText = Text(kCheckingRoom);
    update();
    return;
  }
  cacheOnly_.clear();
  TaskQueue pending;
  table_.QueueCheckedRows(pending, TextOf(kInstalled));
  run_.Begin(pending);
  runSerial_ = shownSerial_;
  records_.Begin(
      runSerial_, data().GetDeviceRoot(runSerial_), *engine_,
      [this](unsigned id) { return TextOf(id); },
      AnsiCodePageOf(data().services().languages.systemLanguage));
  ResetBar();
  if (pending.IsEmpty()) return;
  const std::deque<TaskItem> items = pending.Snapshot();
  StartTransfers({items.begin(), items.end()});
}

void CNetUpdateView::StartTransfers(const std::vector<TaskItem>& items) {
  RememberFocus();
  run_.ClearCurrentPackage();
  attempts_.clear();
  downloadRow_ = -1;
  attemptFailure_.clear();
  if (!engine_->StartDownloads(items, events_)) {
    statusText = Text(kDownloadFailed);
    SetState(ViewState::ListShown);
  } else if (engine_->StartInstalls()) {
    statusText.clear();
    SetState(ViewState::Transferring);
  } else {
    engine_->StopTransfers();
    statusText = Text(kDownloadFailed);
    SetState(ViewState::Idle);
  }
  update();
}

void CNetUpdateView::OnWorkerFault() {
  if (!IsTransferState(state_)) return;
  // The download worker gave up on an unexpected error: stopped workers
  // report nothing more, so the run ends here, each package with what
  // became of it.
  engine_->StopTransfers();
  run_.FailUnfinished(FailureCause::kInstallStopped, TextOf(kInstallerFault));
  EndRun();
}

void CNetUpdateView::OnItemStatus(int64_t code, int64_t row, const Reason& reason,
                                  const std::optional<InstallFailure>& failure) {
  if (row == -1) return;
  if (row >= 0 && static_cast<size_t>(row) < table_.size()) {
    table_.SetStatus(static_cast<size_t>(row), TextOf(ItemStatusStringId(code)));
    RefreshRow(static_cast<size_t>(row));
  }
  run_.OnItemStatus(code, row, table_);
  switch (code) {
    case ITEM_DOWNLOADED:
    case ITEM_INSTALLING:
      SetShare(row, kBarUnitsPerPackage / 2);
      break;
    case ITEM_INSTALLED:
      SetShare(row, kBarUnitsPerPackage);
      break;
    default:
      break;
  }
  // What a stopped run still had on its way changes no status line.
  if (code == ITEM_DOWNLOADING && IsTransferState(state_)) {
    const int attempt = ++attempts_[row];
    // A later attempt follows a failed one: the line says why until bytes come.
    attemptFailure_.clear();
    if (attempt > 1) {
      attemptFailure_ =
          FormatText(TextOf(kAttemptFailed),
                     {RowLabel(row), std::to_string(attempt - 1), std::to_string(kDownloadAttempts),
                      Word(reason, [this](unsigned id) { return TextOf(id); })});
    }
    downloadRow_ = row;
    downloadReceived_ = 0;
    downloadSized_ = false;
    lastBytes_ = std::chrono::steady_clock::now();
    stallTimer_.start();
    ShowDownloadLine();
  } else if (code == ITEM_DOWNLOAD_FAILED && row == downloadRow_ && IsTransferState(state_)) {
    const int attempt = attempts_[row];
    const std::string worded = Word(reason, [this](unsigned id) { return TextOf(id); });
    statusText =
        Q(attempt < kDownloadAttempts
              ? FormatText(TextOf(kAttemptFailed), {RowLabel(row), std::to_string(attempt),
                                                    std::to_string(kDownloadAttempts), worded})
              : FormatText(TextOf(kFailedPackageLine),
                           {RowLabel(row), worded, std::to_string(attempt)}));
    downloadRow_ = -1;
    stallTimer_.stop();
    update();
  } else if (code == ITEM_DOWNLOADED || code == ITEM_ALREADY_DOWNLOADED) {
    if (row == downloadRow_) downloadRow_ = -1;
    attemptFailure_.clear();
  }
  if (code == ITEM_INSTALLING) {
    installingRow_ = row;
    InstallProgressSeen();
  }
  if (code == ITEM_INSTALLED || code == ITEM_INSTALL_FAILED) {
    installingRow_ = -1;
    CheckInstallStall();
  }
  if (code == ITEM_INSTALL_FAILED) {
    // No reason from the installer: the package header itself is damaged.
    if (failure) run_.NoteInstallFailure(row, CauseOf(*failure), InstallDetail(*failure));
  } else if (code == ITEM_DOWNLOAD_FAILED) {
    run_.NoteDownloadFailure(row,
                             ShownText(Word(reason, [this](unsigned id) { return TextOf(id); })));
  }
  if (code == ITEM_INSTALLED) {
    ShowInstalledCount();
    update();
  }
  records_.Update(run_, false);
}

void CNetUpdateView::ResetBar() {
  rowShare_.clear();
  installingRow_ = -1;
  progressBar_->setRange(0, run_.queued() * kBarUnitsPerPackage);
  progressBar_->setValue(0);
  ShowInstalledCount();
}

void CNetUpdateView::ShowInstalledCount() {
  // "%" would be read as one of the bar's own placeholders.
  progressBar_->setFormat(
      Q(CountText(TextOf(kInstalledLabel), run_.installed())).replace('%', QStringLiteral("%%")));
}

void CNetUpdateView::SetShare(int64_t row, int share) {
  int& stored = rowShare_[row];
  if (share <= stored) return;
  stored = share;
  int sum = 0;
  for (const auto& [unused, value] : rowShare_) sum += value;
  progressBar_->setValue(std::min(sum, progressBar_->maximum()));
}

void CNetUpdateView::OnInstallStage(int64_t value) {
  const std::optional<InstallStage> stage = UnpackInstallStage(value);
  if (!stage || installingRow_ < 0 || static_cast<size_t>(installingRow_) >= table_.size()) return;
  const size_t row = static_cast<size_t>(installingRow_);
  table_.SetStatus(row,
                   RowPercentText(TextOf(ItemStatusStringId(ITEM_INSTALLING)), stage->percent));
  RefreshRow(row);
  SetShare(installingRow_, kBarUnitsPerPackage / 2 + stage->percent * kBarUnitsPerPackage / 200);
}

void CNetUpdateView::OnDownloadProgress(int64_t row, int64_t received) {
  if (row >= 0 && static_cast<size_t>(row) < table_.size()) {
    const int percent = DownloadPercent(received, downloadSize_);
    table_.SetStatus(static_cast<size_t>(row),
                     RowPercentText(TextOf(ItemStatusStringId(ITEM_DOWNLOADING)), percent));
    RefreshRow(static_cast<size_t>(row));
    SetShare(row, percent * kBarUnitsPerPackage / 200);
  }
  // Progress is posted only as bytes come, at most every two seconds, so
  // the last post is at most that much older than the last byte.
  if (row != downloadRow_ || received > downloadReceived_) {
    lastBytes_ = std::chrono::steady_clock::now();
  }
  downloadRow_ = row;
  downloadReceived_ = received;
  downloadSized_ = true;
  attemptFailure_.clear();
  if (!stallTimer_.isActive()) stallTimer_.start();
  ShowDownloadLine();
}

std::string CNetUpdateView::RowLabel(int64_t row) const {
  if (row < 0 || static_cast<size_t>(row) >= table_.size()) return {};
  return PackageLabel(table_.rows()[static_cast<size_t>(row)]);
}

void CNetUpdateView::ShowDownloadLine() {
  if (downloadRow_ < 0) {
    stallTimer_.stop();
    return;
  }
  if (!IsTransferState(state_)) stallTimer_.stop();
  const ProgressWords words{TextOf(213),  TextOf(kPackageWord), TextOf(215),
                            TextOf(216),  TextOf(1625),         TextOf(1626),
                            TextOf(1627), TextOf(1628),         TextOf(kWaitingForServer)};
  const int64_t stalled = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::steady_clock::now() - lastBytes_)
                              .count();
  SoftwareRow shown;
  if (static_cast<size_t>(downloadRow_) < table_.size()) {
    shown = table_.rows()[static_cast<size_t>(downloadRow_)];
  }
  std::string line;
  if (!downloadSized_) {
    // The server has not answered this attempt yet.
    line = attemptFailure_.empty()
               ? words.downloading + " " + PackageLabel(shown) + " " + words.package + "!"
               : attemptFailure_;
    if (stalled >= kStallNoticeSeconds) line += " " + WaitingText(words.waiting, stalled);
  } else {
    line = DownloadProgressText(words, shown, downloadReceived_, downloadSize_,
                                NowSeconds() - downloadStart_, downloadPresent_, stalled);
  }
  // A figure and its unit stay on one line of the wrapped box.
  static const QRegularExpression figureUnit(QStringLiteral("([0-9]) (KB|MB|s\\b)"));
  // Nor does a rate break after its slash, nor "1 KB / 2 KB" before one.
  static const QRegularExpression rateUnit(QStringLiteral("(KB|MB)/s\\b"));
  QString text = Q(line).replace(figureUnit, QStringLiteral("\\1\u00A0\\2"));
  text.replace(rateUnit, QStringLiteral("\\1/\u2060s"));
  text.replace(QStringLiteral(" / "), QStringLiteral("\u00A0/ "));
  if (text == statusText) return;
  statusText = text;
  update();
}

std::string CNetUpdateView::RetryQuestion() const {
  std::string lines;
  size_t listed = 0;
  size_t more = 0;
  for (const RunPackage& p : run_.packages()) {
    if (p.row < 0 || p.state != PackageState::kDownloadFailed) continue;
    if (listed == kRetryListed) {
      ++more;
      continue;
    }
    const auto found = attempts_.find(p.row);
    const int attempts = found == attempts_.end() ? 1 : std::max(found->second, 1);
    const std::string cause = p.detail.empty() ? TextOf(kDownloadFailed) : p.detail;
    if (!lines.empty()) lines += "\n";
    lines += FormatText(TextOf(kFailedPackageLine), {p.name + " " + p.version + " " + p.language,
                                                     cause, std::to_string(attempts)});
    ++listed;
  }
  if (more > 0) lines += "\n" + FormatText(TextOf(kAndMore), {std::to_string(more)});
  return FormatText(TextOf(kRetryWithCauses), {lines});
}

void CNetUpdateView::OnDownloadsDone() {
  if (state_ != ViewState::Transferring) return;
  stallTimer_.stop();
  downloadRow_ = -1;
  // "Downloaded" only when every package of this pass came.
  int pass = 0;
  int failed = 0;
  for (const RunPackage& p : run_.packages()) {
    if (p.row < 0) continue;
    ++pass;
    if (p.state == PackageState::kDownloadFailed) ++failed;
  }
  statusText = failed == 0 ? Text(kDownloaded)
                           : Q(FormatText(TextOf(kSomeNotDownloaded),
                                          {std::to_string(pass - failed), std::to_string(pass),
                                           std::to_string(failed)}));
  engine_->SignalInstallEnd();
  SetState(ViewState::FinishingInstalls);
  update();
}

void CNetUpdateView::OnInstallsDone(int64_t how) {
  // Left over from a run that has ended already.
  if (!IsTransferState(state_)) return;
  if (how != INSTALLS_END_NORMAL || state_ == ViewState::Transferring) {
    // The install worker gave up before the downloads ended: nothing more
    // can be installed in this run.
    engine_->StopTransfers();
    const unsigned detail = how == INSTALLS_END_NO_LOG ? kLogNotOpened : kInstallerFault;
    run_.FailUnfinished(FailureCause::kInstallStopped, TextOf(detail));
    EndRun();
    return;
  }
  if (!run_.FailedDownloads().empty()) {
    ShowMessage(RetryQuestion(), "", MessageIcon::Warning, MessageButtons::YesNo,
                [this](MessageAnswer answer) { OnRetryAnswer(answer); });
    return;
  }
  EndRun();
}

void CNetUpdateView::OnRetryAnswer(MessageAnswer answer) {
  if (quitting_) return;
  // A card change while the question was open ended the run: its card is gone.
  if (!IsTransferState(state_)) {
    ShowMessage(TextOf(kCardChangedDuringQuestion), "", MessageIcon::Warning);
    return;
  }
  if (answer == MessageAnswer::Yes) {
    TaskQueue failed;
    for (const TaskItem& item : run_.FailedDownloads()) failed.Push(item);
    TaskQueue pending;
    table_.MergeRetry(failed, pending);
    run_.Retry(pending);
    RefreshTable();
    ResetBar();
    const std::deque<TaskItem> items = pending.Snapshot();
    StartTransfers({items.begin(), items.end()});
    return;
  }
  EndRun();
}

void CNetUpdateView::EndRun() {
  records_.Update(run_, true);
  const auto lookup = [this](unsigned id) { return TextOf(id); };
  const std::vector<PackageOutcome> outcomes = run_.Outcomes();
  statusText = Q(InstallSummaryStatus(outcomes, lookup));
  run_.ClearCurrentPackage();
  SetState(ViewState::Idle);
  ShowDevice();
  RestoreFocus();
  update();
  std::string text = InstallSummaryText(outcomes, lookup);
  if (const std::string note = CacheOnlyNote(); !note.empty()) text += "\n\n" + note;
  if (!AllDone(outcomes)) {
    ShowMessage(text, "", MessageIcon::Warning);
    return;
  }
  ShowEndMessage(text, "", MessageIcon::None, TextOf(kEjectButtonString),
                 [this](MessageAnswer answer) {
                   if (answer != MessageAnswer::Eject) return;
                   endStatus_ = statusText;
                   ejector_->Start(shownSerial_, data().GetDeviceRoot(shownSerial_));
                   update();
                 });
}

// ---- Messages, closing, focus ---------------------------------------------

void CNetUpdateView::OnEvent(const OnlineEvent& event) {
  if (std::holds_alternative<WorkerEnded>(event)) {
    OnWorkerEnded();
    return;
  }
  // After a confirmed quit nothing but the end of the workers matters.
  if (quitting_) return;
  if (const auto* login = std::get_if<LoginEvent>(&event)) {
    if (state_ == ViewState::LoggingIn) OnLoginStatus(*login);
  } else if (const auto* download = std::get_if<DownloadEvent>(&event)) {
    OnDownloadEvent(*download);
  } else if (const auto* install = std::get_if<InstallEvent>(&event)) {
    OnInstallEvent(*install);
  }
}

void CNetUpdateView::OnDownloadEvent(const DownloadEvent& event) {
  switch (event.kind) {
    case DownloadEvent::Kind::kSized:
      downloadSize_ = event.size;
      downloadPresent_ = event.bytes;
      downloadStart_ = NowSeconds();
      // The server answered: what came before is no longer news.
      downloadReceived_ = event.bytes;
      downloadSized_ = true;
      attemptFailure_.clear();
      lastBytes_ = std::chrono::steady_clock::now();
      if (IsTransferState(state_)) ShowDownloadLine();
      return;
    case DownloadEvent::Kind::kProgress:
      OnDownloadProgress(event.row, event.bytes);
      return;
    case DownloadEvent::Kind::kAllDone:
      OnDownloadsDone();
      return;
    case DownloadEvent::Kind::kFault:
      OnWorkerFault();
      return;
    default:
      OnItemStatus(*ItemStatusOf(event), event.row, event.reason, std::nullopt);
      return;
  }
}

void CNetUpdateView::OnInstallEvent(const InstallEvent& event) {
  switch (event.kind) {
    case InstallEvent::Kind::kStage:
      InstallProgressSeen();
      OnInstallStage(event.value);
      return;
    case InstallEvent::Kind::kFileCopied:
      InstallProgressSeen();
      if (event.value != -1 && state_ == ViewState::FinishingInstalls) update();
      return;
    case InstallEvent::Kind::kTotal:
      InstallProgressSeen();
      return;
    case InstallEvent::Kind::kAllDone:
      OnInstallsDone(event.value);
      return;
    default:
      // Kept after a success too: the installed files were read back from the cache.
      if (!event.cacheOnlyCheck.empty()) cacheOnly_ = event.cacheOnlyCheck;
      OnItemStatus(*ItemStatusOf(event), event.row, {}, event.failure);
      return;
  }
}

void CNetUpdateView::OnWorkerEnded() {
  if (quitting_) {
    // The register's records too: the quit ends once they are written.
    if (engine_->AllWorkersEnded() && records_.Idle()) CloseFrame();
    return;
  }
  // A stopped install worker has left the medium: Update may be pressed again.
  ApplyControls();
}

}  // namespace zantor
