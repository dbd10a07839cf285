// The local update view's runs: starting one, what its worker reports, its
// end and the card after it, the room check, and the quit.
#include <QCheckBox>
#include <QComboBox>
#include <QListWidget>
#include <QProgressBar>
#include <algorithm>
#include <variant>

#include "core/global_data.h"
#include "core/size_text.h"
#include "install/eject_message.h"
#include "install/run_outcome.h"
#include "install/service_records.h"
#include "platform/codepage.h"
#include "platform/shown_text.h"
#include "platform/volume.h"
#include "ui/bitmap_button.h"
#include "ui/card_ejector.h"
#include "ui/dialogs.h"
#include "ui/gui_thread_call.h"
#include "ui/local_update_view.h"
#include "ui/local_update_view_parts.h"

namespace zantor {

using namespace local_view;  // the view's string numbers and layout

void CLocalUpdateView::ShowRunEnd(const LocalInstallResult& result,
                                  const std::function<void()>& answered) {
  const StringLookup lookup = [this](unsigned id) { return Text(id).toStdString(); };
  // After the box, the bottom line and the rows say the same in short.
  const auto summary = [this, result, answered] {
    ShowRunSummary(result);
    answered();
  };
  const bool allDone = AllDone(result.outcomes);
  const bool severalCards = result.cards.size() > 1;
  std::string text = severalCards ? CardsSummaryText(result.cards, lookup)
                                  : InstallSummaryText(result.outcomes, lookup);
  // A read-back that could read only the computer's cache proved less.
  if (!cacheOnly_.empty()) {
    text += "\n\n" + FormatText(lookup(kCacheOnlyCheck), {ShownText(cacheOnly_)});
  }
  // Eject is offered for the one card of a run that got everything, and
  // for every card of a run onto several, together or one by one.
  if (allDone && !severalCards && EveryCardMode()) {
    // Card after card: the bottom line and the count say it, and the card
    // goes out for the next one.
    ++cardsUpdated_;
    ejectAfterRun_ = {{runSerial_, runRoot_}};
    summary();
  } else if (allDone && !severalCards) {
    ShowEndMessage(text, lookup(kApplicationTitle), MessageIcon::None, lookup(kEjectButtonString),
                   [this, summary](MessageAnswer answer) {
                     if (answer == MessageAnswer::Eject) ejectAfterRun_ = {{runSerial_, runRoot_}};
                     summary();
                   });
  } else if (severalCards) {
    std::vector<std::string> captions;
    for (const CardResult& card : result.cards)
      captions.push_back(FormatText(lookup(kEjectOneCard), {card.card.serial}));
    ShowCardsEndMessage(
        text, allDone ? lookup(kApplicationTitle) : "Error",
        allDone ? MessageIcon::None : MessageIcon::Error, lookup(kEjectAllCards), captions,
        [this, result, summary](CardsEndAnswer answer) {
          if (answer.answer == MessageAnswer::Eject) {
            for (size_t i = 0; i < result.cards.size(); ++i) {
              if (answer.card == CardsEndAnswer::kAllCards || static_cast<size_t>(answer.card) == i)
                ejectAfterRun_.emplace_back(result.cards[i].card.serial, result.cards[i].card.root);
            }
          }
          summary();
        });
  } else {
    ShowMessage(text, allDone ? lookup(kApplicationTitle) : "Error",
                allDone ? MessageIcon::None : MessageIcon::Error, MessageButtons::Ok,
                [summary](MessageAnswer) { summary(); });
  }
}

void CLocalUpdateView::ShowRunSummary(const LocalInstallResult& result) {
  const StringLookup lookup = [this](unsigned id) { return Text(id).toStdString(); };
  const bool severalCards = result.cards.size() > 1;
  failedCauses_.clear();
  for (const PackageOutcome& outcome : result.outcomes) {
    if (!outcome.done) failedCauses_[outcome.name] = lookup(CauseStringId(outcome.cause));
  }
  runStatus_ = QString::fromStdString(severalCards ? CardsSummaryStatus(result.cards, lookup)
                                                   : InstallSummaryStatus(result.outcomes, lookup));
  statusText = runStatus_;
  for (int i = 0; i < packageList_->count(); ++i) MarkFailed(packageList_->item(i));
  update();
}

void CLocalUpdateView::UpdateSpaceFigures() {
  uint64_t total = 0;
  for (int i = 0; i < packageList_->count(); ++i) {
    const QListWidgetItem* item = packageList_->item(i);
    const LocalPackage* package = PackageOf(item);
    if (package != nullptr && item->checkState() == Qt::Checked) total += package->size;
  }
  std::optional<uint64_t> free;
  std::vector<CardRoom> rooms;
  std::vector<std::string> roots;
  const auto room = [this, &roots](const std::string& serial, const std::string& root) {
    roots.push_back(root);
    CardRoom card{serial, IsReadOnlyVolume(root), freeSpace_ ? freeSpace_(root) : std::nullopt};
    return card;
  };
  const std::string& serial = data().deviceSerial;
  if (allCards_) {
    // What fits on the fullest card fits on all of them.
    for (const LocalCard& card : AllCards(data().deviceList)) {
      rooms.push_back(room(card.serial, card.root));
      const std::optional<uint64_t>& bytes = rooms.back().freeBytes;
      if (bytes && (!free || *bytes < *free)) free = bytes;
    }
  } else if (!serial.empty()) {
    const std::string root = data().GetDeviceRoot(serial);
    if (!root.empty()) {
      rooms.push_back(room(serial, root));
      free = rooms.back().freeBytes;
    }
  }
  const SpaceFigures figures = ComputeSpaceFigures(total, free);
  checkedTotal = figures.checkedTotal;
  requiredText = QString::fromStdString(SizeText(static_cast<int64_t>(figures.checkedTotal)));
  freeText = free ? QString::fromStdString(
                        SizeText(static_cast<int64_t>(std::min<uint64_t>(*free, INT64_MAX)) -
                                 static_cast<int64_t>(std::min<uint64_t>(total, INT64_MAX))))
                  : QStringLiteral("---");
  // Nothing starts that cannot end well: a read-only card, or one without
  // room for the ticked packages.
  RoomCheck check = CheckCardRoom(total, rooms);
  if (check.problem == RoomProblem::kTooSmall) {
    // What a cut or earlier install of these packages left is replaced, so it
    // counts as free. Only looked at when the card seems too small: it reads
    // every ticked archive's directory.
    std::vector<std::filesystem::path> ticked;
    for (int i = 0; i < packageList_->count(); ++i) {
      const QListWidgetItem* item = packageList_->item(i);
      const LocalPackage* package = PackageOf(item);
      if (package != nullptr && item->checkState() == Qt::Checked) ticked.push_back(package->path);
    }
    for (size_t i = 0; i < rooms.size(); ++i) {
      rooms[i].ownBytes = BytesOfPackagesOnCard(ticked, roots[i]);
    }
    check = CheckCardRoom(total, rooms);
  }
  refusalText_.clear();
  if (!check.ok()) {
    QString reason =
        check.problem == RoomProblem::kReadOnly
            ? Text(kStringCardReadOnly)
            : Text(kStringCardTooSmall)
                  .replace(
                      QStringLiteral("%1"),
                      QString::fromStdString(SizeText(static_cast<int64_t>(check.missingBytes))));
    // Painted beside the figures with the serial alone, so that it fits;
    // the button's tooltip says it in full.
    QString tip = reason;
    if (allCards_) {
      tip = Text(kStringOnCard)
                .replace(QStringLiteral("%1"), QString::fromStdString(check.serial))
                .replace(QStringLiteral("%2"), reason);
      reason = QString::fromStdString(check.serial) + QStringLiteral(": ") + reason;
    }
    refusalText_ = reason;
    installButton_->setToolTip(tip);
  } else {
    installButton_->setToolTip(QString());
  }
  UpdateInstallEnabled();
  update();
}

void CLocalUpdateView::UpdateInstallEnabled() {
  const bool enable = !installing_ && !data().deviceList.empty() && refusalText_.isEmpty();
  // Disabling the focused button would hand the focus to Exit.
  if (!enable && installButton_->hasFocus()) packageList_->setFocus();
  installButton_->setEnabled(enable);
}

bool CLocalUpdateView::WorkRunning() const {
  return installing_ || (worker_ && worker_->Running()) || ejector_->Running();
}

void CLocalUpdateView::SetListControlsEnabled(bool enabled) {
  for (QWidget* control :
       {static_cast<QWidget*>(openButton_), static_cast<QWidget*>(serialBox_),
        static_cast<QWidget*>(selectAllBox_), static_cast<QWidget*>(packageList_)}) {
    control->setEnabled(enabled);
  }
}

void CLocalUpdateView::OnInstall() {
  if (installing_) return;
  if (!refusalText_.isEmpty()) return;
  // Before a folder with packages is chosen there is nothing to tick yet.
  if (PackageRows() == 0) {
    ShowMessage(Text(kChooseFolderFirst).toStdString(), "Error", MessageIcon::Error);
    return;
  }
  RememberFocus();
  closeButton->setEnabled(false);
  installButton_->setEnabled(false);
  SetListControlsEnabled(false);
  installing_ = true;
  lastProgress_ = std::chrono::steady_clock::now();
  stallTimer_->setInterval(
      static_cast<int>(std::min<std::chrono::milliseconds::rep>(1000, stallAfter.count())));
  stallTimer_->start();
  // A new run: the last one's failures and summary go.
  failedCauses_.clear();
  runStatus_.clear();
  cacheOnly_.clear();
  if (!data().deviceList.empty()) statusText.clear();
  for (int i = 0; i < packageList_->count(); ++i) MarkFailed(packageList_->item(i));

  // The worker gets the run's medium and a copy of the checked records, so
  // nothing it reads can change under it.
  LocalInstallJob job;
  if (allCards_) {
    job.cards = AllCards(data().deviceList);
  } else {
    job.deviceSerial = data().deviceSerial;
    if (!job.deviceSerial.empty()) job.deviceRoot = data().GetDeviceRoot(job.deviceSerial);
  }
  runSerial_ = job.deviceSerial;
  runRoot_ = job.deviceRoot;
  ejectAfterRun_.clear();
  for (int i = 0; i < packageList_->count(); ++i) {
    const QListWidgetItem* item = packageList_->item(i);
    const LocalPackage* package = PackageOf(item);
    if (package != nullptr && item->checkState() == Qt::Checked) job.packages.push_back(*package);
  }
  // The bar spans the whole run: each package weighs its bytes on every card.
  {
    uint64_t runBytes = 0;
    for (const LocalPackage& package : job.packages) runBytes += package.size;
    runBytes *= std::max<size_t>(1, allCards_ ? job.cards.size() : 1);
    progressScale_ = ProgressScale(runBytes);
    progressBar_->setRange(0, std::max(1, progressScale_.Maximum()));
    progressBar_->setValue(0);
    barOffset_ = 0;
    barPackage_ = 0;
  }
  cancel_ = std::make_shared<std::atomic<bool>>(false);
  job.cancelRequested = [cancel = cancel_] { return cancel->load(); };
  if (!worker_) worker_ = std::make_unique<LocalInstallWorker>();
  std::shared_ptr<LocalInstallEventSink> events = events_;
  if (eventsFilter_) events = eventsFilter_(std::move(events));
  // The service register gets a record per package and card.
  events = RecordLocalRun(
      job, std::move(events), AnsiCodePageOf(data().services().languages.systemLanguage),
      [cancel = cancel_] { return cancel->load(); },
      CauseWords([this](unsigned id) { return data().LoadString(id); }));
  if (!worker_->Start(std::move(job), std::move(events))) {
    closeButton->setEnabled(true);
    installButton_->setEnabled(true);
    OnInstallFinished();
  }
}

void CLocalUpdateView::OnWorkerEvent(const LocalInstallEvent& event) {
  if (const auto* started = std::get_if<LocalPackageStarted>(&event)) {
    currentPackage = QString::fromStdString(started->package.path.filename().string());
    currentPhase.clear();
    // A package's range is its bytes on every card; the one before it is done.
    barOffset_ += barPackage_;
    barPackage_ = started->maximum;
    progressBar_->setValue(progressScale_.Value(barOffset_));
    update();
  } else if (const auto* phase = std::get_if<LocalPhase>(&event)) {
    currentPhase = Text(PhaseStringId(phase->phase));
    ProgressSeen();
    update();
  } else if (const auto* position = std::get_if<LocalPosition>(&event)) {
    progressBar_->setValue(
        progressScale_.Value(barOffset_ + std::min(position->position, barPackage_)));
    ProgressSeen();
  } else if (const auto* card = std::get_if<LocalCardPackageDone>(&event)) {
    if (!card->failure.cacheOnlyCheck.empty()) cacheOnly_ = card->failure.cacheOnlyCheck;
  } else if (const auto* finished = std::get_if<LocalInstallFinished>(&event)) {
    // The run is over: the closing reset takes the bar back to 0.
    barOffset_ = barPackage_ = 0;
    currentPackage.clear();
    currentPhase.clear();
    update();
    OnWorkerEnded(finished->result);
  }
}

void CLocalUpdateView::EnableAfterRun() {
  closeButton->setEnabled(true);
  installButton_->setEnabled(refusalText_.isEmpty());
  SetListControlsEnabled(true);
}

void CLocalUpdateView::OnWorkerEnded(const LocalInstallResult& result) {
  // Nothing was tried: say why at once.
  if (result.noMedium || (result.outcomes.empty() && !result.stopped)) {
    ShowMessage(Text(result.noMedium ? kStringNoMedium : kStringNothingChecked).toStdString(),
                "Error", MessageIcon::Error, MessageButtons::Ok, [this](MessageAnswer) {
                  EnableAfterRun();
                  OnInstallFinished();
                });
    return;
  }
  endedRun_ = result;
  // A stopped run ends at once; any other, failed packages or not, ends the
  // same way: the user sees the full bar a moment, gets the buttons back,
  // then reads what became of the packages.
  if (!endPause_) {
    endPause_ = new QTimer(this);
    endPause_->setSingleShot(true);
    endPause_->setTimerType(Qt::PreciseTimer);  // never shorter than the pause
    // Not over an open question: the end waits for its answer.
    connect(endPause_, &QTimer::timeout, this, [this] { Deliver([this] { EndRun(); }); });
  }
  endPause_->start(result.stopped || quitting_ ? 0 : static_cast<int>(kEndPause.count()));
}

void CLocalUpdateView::EndRun() {
  if (!endedRun_) return;
  const LocalInstallResult result = std::move(*endedRun_);
  endedRun_.reset();
  progressBar_->setValue(progressScale_.Value(0));
  EnableAfterRun();
  if (result.stopped || quitting_) {
    OnInstallFinished();
    return;
  }
  ShowRunEnd(result, [this] { OnInstallFinished(); });
}

bool CLocalUpdateView::WorkerRunning() const { return worker_ && worker_->Running(); }

void CLocalUpdateView::StopRun() {
  if (cancel_) cancel_->store(true);
  if (worker_) worker_->RequestStop();
  // A run that waits out its closing pause ends now.
  if (endPause_ && endPause_->isActive()) endPause_->start(0);
}

void CLocalUpdateView::OnClose() {
  if (quitting_) return;
  if (!installing_ && !WorkerRunning()) {
    CloseFrame();
    return;
  }
  ShowCloseQuestion(Text(kQuitQuestion).toStdString(), MessageButtons::YesNoDefaultNo,
                    [this](MessageAnswer answer) {
                      if (answer == MessageAnswer::Yes) QuitConfirmed();
                    });
}

void CLocalUpdateView::QuitConfirmed() {
  if (quitting_) return;
  quitting_ = true;
  // The run may have ended while the question was open.
  if (!installing_ && !WorkerRunning()) {
    CloseFrame();
    return;
  }
  StopRun();
  QuitBegun(context());
  statusText = Text(kQuitting);
  update();
}

void CLocalUpdateView::OnSessionEnd(std::chrono::milliseconds bound) {
  if (!installing_ && !WorkerRunning()) return;
  quitting_ = true;
  StopRun();
  // A stopped run needs nothing of this thread, so it can end meanwhile.
  if (worker_) worker_->WaitForEnd(bound);
}

void CLocalUpdateView::ProgressSeen() {
  lastProgress_ = std::chrono::steady_clock::now();
  if (!stalled_) return;
  stalled_ = false;
  update();
}

void CLocalUpdateView::OnInstallFinished() {
  installing_ = false;
  stallTimer_->stop();
  stalled_ = false;
  if (quitting_) {
    // The worker's last call: its files are closed, its copies removed.
    if (worker_) worker_->Join();
    CloseFrame();
    return;
  }
  SetListControlsEnabled(true);
  // The ticks stay for the next card.
  runEnded_ = TickedRows() > 0;
  // A device change during the run refreshed only the serial box; now the
  // list follows the medium shown there.
  if (chosenSerial.toStdString() != data().deviceSerial) {
    data().deviceSerial = chosenSerial.toStdString();
    RefillPackageList(true);
    statusText = Text(kCardNow).replace(QStringLiteral("%1"), chosenSerial);
  }
  // The medium has less room now.
  UpdateSpaceFigures();
  RestoreFocus();
  if (!ejectAfterRun_.empty()) {
    EjectCards(std::move(ejectAfterRun_));
    ejectAfterRun_.clear();
  }
  StartQueuedCard();
}

void CLocalUpdateView::OnDeviceChanged() {
  std::set<std::string> before;
  for (const DeviceInfo& device : data().deviceList) before.insert(device.serial);
  installButton_->setEnabled(false);
  serialBox_->clear();
  data().ScanDevices();
  FillSerialBox();
  if (!installing_ && chosenSerial.toStdString() != data().deviceSerial) {
    const bool hadCard = !data().deviceSerial.empty();
    data().deviceSerial = chosenSerial.toStdString();
    // Install would now go to another card than the ticks were made for;
    // the ticks of a finished run are meant for the next card, and stay.
    const bool ticked = TickedRows() > 0;
    RefillPackageList(runEnded_);
    if (hadCard && !chosenSerial.isEmpty()) {
      statusText = Text(ticked && !runEnded_ ? kCardNowTicksCleared : kCardNow)
                       .replace(QStringLiteral("%1"), chosenSerial);
    }
  }
  UpdateSpaceFigures();
  std::vector<std::string> arrived;
  for (const DeviceInfo& device : data().deviceList) {
    if (!device.serial.empty() && before.count(device.serial) == 0)
      arrived.push_back(device.serial);
  }
  // Not over another box: a card put in while one is open is offered nothing.
  if (arrived.empty() || quitting_ || QuestionOpen()) return;
  if (EveryCardMode()) {
    // Each in turn, after the run under way.
    queuedCards_.insert(queuedCards_.end(), arrived.begin(), arrived.end());
    if (!installing_) StartQueuedCard();
    return;
  }
  if (!installing_ && runEnded_) OfferNextCard(arrived.front());
}

void CLocalUpdateView::EjectCards(std::vector<std::pair<std::string, std::string>> cards) {
  // Card after card, the next run may end before the last eject has.
  if (ejector_->Running()) {
    queuedEjects_.insert(queuedEjects_.end(), cards.begin(), cards.end());
    return;
  }
  // In every card mode only a card that cannot be ejected gets a box.
  ejector_->StartAll(
      std::move(cards),
      [this](const std::vector<EjectResult>&) {
        if (queuedEjects_.empty()) return;
        std::vector<std::pair<std::string, std::string>> next = std::move(queuedEjects_);
        queuedEjects_.clear();
        EjectCards(std::move(next));
      },
      !EveryCardMode());
}

bool CLocalUpdateView::EveryCardMode() const { return everyCardBox_->isChecked(); }

void CLocalUpdateView::StartQueuedCard() {
  while (EveryCardMode() && !installing_ && !quitting_ && !queuedCards_.empty()) {
    const std::string serial = queuedCards_.front();
    queuedCards_.erase(queuedCards_.begin());
    InstallOnto(serial);
  }
}

int CLocalUpdateView::TickedRows() const {
  int ticked = 0;
  for (int i = 0; i < packageList_->count(); ++i) {
    if (PackageOf(packageList_->item(i)) != nullptr &&
        packageList_->item(i)->checkState() == Qt::Checked)
      ++ticked;
  }
  return ticked;
}

void CLocalUpdateView::OfferNextCard(const std::string& serial) {
  const int ticked = TickedRows();
  if (ticked == 0) return;
  const std::string text =
      ticked == 1
          ? FormatText(Text(kSamePackageQuestion).toStdString(), {serial})
          : FormatText(Text(kSamePackagesQuestion).toStdString(), {std::to_string(ticked), serial});
  ShowMessage(text, Text(kApplicationTitle).toStdString(), MessageIcon::Question,
              MessageButtons::YesNo, [this, serial](MessageAnswer answer) {
                if (answer != MessageAnswer::Yes || installing_ || quitting_) return;
                InstallOnto(serial);
              });
}

void CLocalUpdateView::InstallOnto(const std::string& serial) {
  if (installing_ || TickedRows() == 0) return;
  // The card may have gone meanwhile.
  const int index = serialBox_->findText(QString::fromStdString(serial),
                                         Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (index < 0 || data().GetDeviceRoot(serial).empty()) return;
  serialBox_->setCurrentIndex(index);
  allCards_ = false;
  chosenSerial = QString::fromStdString(serial);
  data().deviceSerial = serial;
  statusText = runStatus_;
  UpdateSpaceFigures();
  // A card that cannot take them keeps Install off and says why.
  if (!refusalText_.isEmpty()) return;
  OnInstall();
}

}  // namespace zantor
