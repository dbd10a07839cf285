// The online update view: its controls, the table and the shown medium,
// its states, closing and painting. The login and the transfers are in files
// of their own.
#include "ui/net_update_view.h"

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
#include "ui/gui_thread_call.h"
#include "ui/module_resources.h"
#include "ui/net_update_view_parts.h"

namespace zantor {

using namespace net_view;  // the view's string numbers and layout

CNetUpdateView::CNetUpdateView(ViewContext& context, QWidget* frame)
    : CNetUpdateView(context, frame,
                     DefaultEngineSettings(context.data.languageId, context.data.moduleFolder)) {}

CNetUpdateView::CNetUpdateView(ViewContext& context, QWidget* frame, EngineSettings settings)
    : CParentView(context, kNetUpdateViewId, frame),
      engine_(std::make_unique<UpdateEngine>(std::move(settings))),
      events_(std::make_shared<GuiEventSink<OnlineEvent>>(this, [this](const OnlineEvent& event) {
        // While a question is open the workers' events wait for its answer.
        Deliver([this, event] { OnEvent(event); });
      })) {
  CreateControls();
  // The register's writer says when it has written all it was handed, as a
  // worker says its end: a quit waiting for the records then ends.
  records_.OnWritten([events = events_] { events->Deliver(WorkerEnded{}); });
  ejector_ = new CardEjector(*this, [this](const QString& status) {
    statusText = status.isEmpty() ? endStatus_ : status;
    update();
  });
  focusTimer_.setSingleShot(true);
  focusTimer_.setInterval(10);
  connect(&focusTimer_, &QTimer::timeout, this, [this] { data().skipNextClick = 0; });
  stallTimer_.setInterval(kStallCheckMs);
  connect(&stallTimer_, &QTimer::timeout, this, [this] { ShowDownloadLine(); });
  connect(&installStallTimer_, &QTimer::timeout, this, [this] { CheckInstallStall(); });
  ApplyControls();
}

CNetUpdateView::~CNetUpdateView() {
  DropSizeAsk();
  gui_->Detach();
  events_->Detach();
  engine_->StopLogin();
  engine_->StopTransfers();
  // A stopped install worker finishes the package it is copying; waiting for
  // it here would freeze the window, so another thread ends the engine.
  if (!engine_->AllWorkersEnded()) {
    std::thread([engine = std::move(engine_)]() mutable { engine.reset(); }).detach();
  }
}

void CNetUpdateView::CreateControls() {
  accountEdit_ = new QLineEdit(this);
  accountEdit_->setObjectName(QString::number(kNetAccountEditId));
  accountEdit_->setMaxLength(64);
  accountEdit_->setAlignment(Qt::AlignCenter);
  accountEdit_->setGeometry(550, 80, 150, 25);

  passwordEdit_ = new QLineEdit(this);
  passwordEdit_->setObjectName(QString::number(kNetPasswordEditId));
  passwordEdit_->setMaxLength(48);
  passwordEdit_->setAlignment(Qt::AlignCenter);
  passwordEdit_->setEchoMode(QLineEdit::Password);
  passwordEdit_->setGeometry(550, 120, 150, 25);

  rememberBox_ = new QCheckBox(this);
  rememberBox_->setObjectName(QString::number(kNetRememberBoxId));
  // As large as the style draws the box, ending where the edits end.
  const QSize box = rememberBox_->sizeHint().expandedTo(QSize(13, 13));
  rememberBox_->setGeometry(700 - box.width(), 150, box.width(), box.height());

  serialBox_ = new QComboBox(this);
  serialBox_->setObjectName(QString::number(kSerialBoxId));
  serialBox_->setGeometry(550, 210, 150, 20);
  connect(serialBox_, &QComboBox::currentIndexChanged, this, [this] {
    if (!fillingSerialBox_) SerialChanged();
  });

  statusFrame_ = new QGroupBox(Text(kStatusCaption), this);
  statusFrame_->setObjectName(QString::number(kNetStatusFrameId));
  statusFrame_->setGeometry(460, 250, 270, 165);
  statusFrame_->setAutoFillBackground(false);
  statusFrame_->setAttribute(Qt::WA_TranslucentBackground);
  statusFrame_->setAttribute(Qt::WA_TransparentForMouseEvents);
  QPalette framePalette = statusFrame_->palette();
  framePalette.setColor(QPalette::WindowText, kStatusTextColor);
  statusFrame_->setPalette(framePalette);

  QStringList headers;
  for (unsigned id : kColumnHeaders) headers << Text(id);
  softwareTable_ = new CSoftwareList(this, headers);
  softwareTable_->setObjectName(QString::number(kNetSoftwareTableId));
  // A list control's own font, smaller than the view's texts, as a report
  // list has: six columns share 430 pixels, and a run's status words and the
  // names should fit beside each other.
  softwareTable_->setFont(ViewFont(QString(), kTableFontPixels));
  softwareTable_->setGeometry(27, 50, 430, 365);
  connect(softwareTable_, &QTreeWidget::itemClicked, this,
          [this](QTreeWidgetItem* item) { RowClicked(item); });

  loginButton_ = CreateBitmapButton(kNetLoginButtonId, kLoginBitmap, kLoginCaption,
                                    QRect(130, 432, 130, 40), smallFont);
  connect(loginButton_, &QAbstractButton::clicked, this, [this] { LoginClicked(); });
  updateButton_ = CreateBitmapButton(kNetUpdateButtonId, kUpdateBitmap, kUpdateCaption,
                                     QRect(130, 432, 130, 40), smallFont);
  updateButton_->hide();
  connect(updateButton_, &QAbstractButton::clicked, this, [this] { UpdateClicked(); });

  progressBar_ = new QProgressBar(this);
  progressBar_->setObjectName(QString::number(kProgressBarId));
  progressBar_->setGeometry(100, 490, 580, 20);
  progressBar_->setRange(0, 100);
  progressBar_->setValue(0);
  progressBar_->setTextVisible(true);
  progressBar_->setAlignment(Qt::AlignCenter);
  progressBar_->hide();

  softwareTable_->installEventFilter(this);
  // Enter in either box is Log In.
  for (QLineEdit* edit : {accountEdit_, passwordEdit_}) {
    connect(edit, &QLineEdit::returnPressed, this, [this] {
      if (loginButton_->isVisible() && loginButton_->isEnabled()) LoginClicked();
    });
  }
  // Left of Update: between Update and Exit the run's counts are drawn.
  CreateBackButton(QRect(20, 435, 100, 40));
  SetTabOrder({softwareTable_, accountEdit_, passwordEdit_, rememberBox_, serialBox_, loginButton_,
               updateButton_});
  NameControl(softwareTable_, kSoftwareListName);
  NameControl(accountEdit_, kUserNameLabel);
  NameControl(passwordEdit_, kPasswordLabel);
  NameControl(rememberBox_, kRememberLabel);
  NameControl(serialBox_, kSerialLabel);
  NameControl(progressBar_, kProgressLabel);
}

// ---- Table --------------------------------------------------------------

void CNetUpdateView::RowClicked(QTreeWidgetItem* item) {
  const int row = softwareTable_->indexOfTopLevelItem(item);
  if (row < 0) return;
  const size_t r = static_cast<size_t>(row);
  if (r >= table_.size()) return;
  const SoftwareRow shown = table_.rows()[r];
  if (!shown.checked && shown.NeedsConsent()) {
    // Not newer than what is installed: only an explicit choice installs it,
    // and only before a run.
    if (state_ != ViewState::ListShown) return;
    AskConsent(r, shown);
    return;
  }
  // A row without an offered version never takes the tick.
  table_.ToggleChecked(r);
  RefreshRow(r);
  ApplyControls();
}

void CNetUpdateView::AskConsent(size_t r, const SoftwareRow& shown) {
  const unsigned id = shown.OffersOlder() ? kOlderQuestion : kReinstallQuestion;
  ShowMessage(FormatText(TextOf(id), {shown.available, shown.installed}), "", MessageIcon::Question,
              MessageButtons::YesNoDefaultNo,
              [this, r, shown, serial = shownSerial_](MessageAnswer answer) {
                if (answer != MessageAnswer::Yes) return;
                // A card change while the question was open rebuilt the table.
                if (state_ != ViewState::ListShown || serial != shownSerial_ ||
                    r >= table_.size() || table_.rows()[r].name != shown.name ||
                    table_.rows()[r].language != shown.language ||
                    table_.rows()[r].available != shown.available) {
                  return;
                }
                table_.SetChecked(r, true, true);
                RefreshRow(r);
                ApplyControls();
              });
}

// ---- Media and the shown device -------------------------------------------

void CNetUpdateView::FillSerialBox() {
  // Rebuilds the list of media and sets selectedSerial_: the shown card if it is still there, else
  // the first one, or empty without media. shownSerial_ stays as it was, so that OnDeviceChanged
  // can compare the two and see whether the card changed. The flag has to be cleared on the early
  // return as well.
  fillingSerialBox_ = true;
  serialBox_->clear();
  const auto& devices = data().deviceList;
  if (devices.empty()) {
    selectedSerial_.clear();
    fillingSerialBox_ = false;
    return;
  }
  for (const DeviceInfo& device : devices) serialBox_->addItem(Q(device.serial));
  // An empty serial is a prefix of every entry and would match the first one, hence the separate
  // test.
  const int found =
      shownSerial_.empty() ? -1 : serialBox_->findText(Q(shownSerial_), Qt::MatchStartsWith);
  if (found >= 0) {
    serialBox_->setCurrentIndex(found);
    // Takes the shown serial itself, not the text of the entry, so a match leaves both serials
    // equal and counts as no change.
    selectedSerial_ = shownSerial_;
  } else {
    serialBox_->setCurrentIndex(0);
    selectedSerial_ = devices.front().serial;
  }
  fillingSerialBox_ = false;
}

void CNetUpdateView::ShowDevice() {
  CGlobalData& d = data();
  d.deviceSerial = shownSerial_;
  d.RefreshInventory(shownSerial_);
  d.ReadDeviceConfig();
  // A cut update of the device program may have left the new version in
  // cfg.ini: the row says interrupted, and the server's offer stays open.
  const bool interrupted = d.journal.NamesDeviceProgram();
  const std::string version = interrupted ? TextOf(kDeviceInterrupted) : d.deviceVersion;
  table_.ShowDevice(d.vehicles, d.deviceLanguage, version, interrupted);
  MarkFailedRows();
  RefreshTable();
}

// Puts the last run's failures back on their rows. Nothing is marked without a recorded run, for
// another card, or while a run is still going; EndRun therefore sets Idle before it calls
// ShowDevice.
void CNetUpdateView::MarkFailedRows() {
  if (runSerial_.empty() || runSerial_ != shownSerial_ || IsTransferState(state_)) return;
  for (const RunPackage& p : run_.packages()) {
    if (p.state == PackageState::kInstalled) continue;
    const unsigned id = p.state == PackageState::kDownloadFailed  ? kDownloadFailed
                        : p.state == PackageState::kInstallFailed ? kInstallFailed
                                                                  : kNotInstalled;
    // The table size stands for "not found". Name and language must both agree: the same package
    // in another language is a different row.
    size_t found = table_.size();
    for (size_t r = 0; r < table_.size(); ++r) {
      const SoftwareRow& row = table_.rows()[r];
      if (row.name == p.name && row.language == p.language) found = r;
    }
    // A package of a vehicle the card does not hold yet keeps a row of its own.
    if (found == table_.size()) {
      found = static_cast<size_t>(table_.MergeRow(p.name, p.language, "", p.version, ""));
    }
    table_.SetStatus(found, TextOf(id));
  }
}

void CNetUpdateView::PrepareView() {
  data().LookUpPassword();
  if (!data().userName.empty()) accountEdit_->setText(Q(data().userName));
  if (!data().password.empty()) {
    passwordEdit_->setText(
        QString::fromUtf8(data().password.data(), static_cast<qsizetype>(data().password.size())));
  }
  // Ticked exactly when a password is kept for the name shown.
  rememberBox_->setChecked(!data().userName.empty() && !data().password.empty());
  FillSerialBox();
  shownSerial_ = selectedSerial_;
  ShowDevice();
  ApplyControls();
  // An account file of an older version was moved or rewritten at start-up.
  if (const std::string notice = data().TakeAccountNotice(); !notice.empty()) {
    ShowMessage(notice, TextOf(kRememberLabel), MessageIcon::Warning);
  }
}

void CNetUpdateView::SerialChanged() {
  selectedSerial_ = serialBox_->currentText().toStdString();
  if (selectedSerial_ != shownSerial_) {
    shownSerial_ = selectedSerial_;
    if (state_ == ViewState::LoggingIn || state_ == ViewState::ListShown) engine_->StopLogin();
    if (IsTransferState(state_)) engine_->StopTransfers();
    run_.ClearCurrentPackage();
    state_ = ViewState::Idle;
    downloadRow_ = -1;
    stallTimer_.stop();
    startWhenSized_ = false;
    ShowDevice();
    SetState(ViewState::Idle);
  }
  update();
}

void CNetUpdateView::OnDeviceChanged() {
  loginButton_->setEnabled(false);
  updateButton_->setEnabled(false);
  data().ScanDevices();
  FillSerialBox();
  if (selectedSerial_ != shownSerial_) {
    statusText.clear();
    // Said in the status line, so nobody takes the new card's list for the old one's.
    if (!shownSerial_.empty() && !selectedSerial_.empty()) {
      statusText = CardChangedText(selectedSerial_, AnyRowTicked());
    }
    startWhenSized_ = false;
    shownSerial_ = selectedSerial_;
    data().deviceSerial = shownSerial_;
    if (state_ == ViewState::LoggingIn || state_ == ViewState::ListShown) engine_->StopLogin();
    // FinishingInstalls too: its install worker would go on writing to a
    // medium the view no longer shows.
    if (IsTransferState(state_)) engine_->StopTransfers();
    table_.Clear();
    RefreshTable();
    run_.ClearCurrentPackage();
    state_ = ViewState::Idle;
    downloadRow_ = -1;
    stallTimer_.stop();
    if (!selectedSerial_.empty()) ShowDevice();
  }
  if (data().deviceList.empty()) statusText = Text(kNoMedium);
  ApplyControls();
  update();
}

// ---- States -----------------------------------------------------------------

void CNetUpdateView::SetState(ViewState state) {
  state_ = state;
  if (!IsTransferState(state)) {
    stallTimer_.stop();
    downloadRow_ = -1;
    installingRow_ = -1;
    CheckInstallStall();
  }
  ApplyControls();
  // The list is what comes next; the boxes it leaves are disabled.
  if (state == ViewState::ListShown) {
    if (softwareTable_->currentItem() == nullptr && softwareTable_->topLevelItemCount() > 0) {
      softwareTable_->setCurrentItem(softwareTable_->topLevelItem(0));
    }
    softwareTable_->setFocus();
  }
}

void CNetUpdateView::ApplyControls() {
  const bool busy = engine_->IsStoppedInstallRunning();
  const QString refusal = refusal_;
  CheckCard();
  if (refusal != refusal_) update();
  // A quit under way takes no more input.
  const ControlStates c =
      quitting_ ? ControlStates{}
                : ControlsFor(state_, !data().deviceList.empty(), busy, !refusal_.isEmpty());
  accountEdit_->setEnabled(c.accountEnabled);
  passwordEdit_->setEnabled(c.accountEnabled);
  rememberBox_->setEnabled(c.accountEnabled);
  serialBox_->setEnabled(c.serialEnabled);
  loginButton_->setVisible(c.loginShown);
  loginButton_->setEnabled(c.loginEnabled);
  updateButton_->setVisible(c.updateShown);
  updateButton_->setEnabled(c.updateEnabled);
  progressBar_->setVisible(c.progressShown);
  softwareTable_->setEnabled(true);
}

// ---- Closing, focus ---------------------------------------------------------

void CNetUpdateView::OnClose() {
  if (quitting_) return;
  if (!IsTransferState(state_)) {
    BeginQuit();
    return;
  }
  ShowCloseQuestion(TextOf(kQuitQuestion), MessageButtons::YesNo, [this](MessageAnswer answer) {
    if (answer == MessageAnswer::Yes && !quitting_) BeginQuit();
  });
}

void CNetUpdateView::OnSessionEnd(std::chrono::milliseconds bound) {
  // No one answers a question at a logout: the run stops as after a
  // confirmed quit, and the wait for the workers is bounded.
  quitting_ = true;
  engine_->StopLogin();
  if (IsTransferState(state_)) {
    records_.Quit(run_);
    engine_->AbortTransfers();
  }
  const auto until = std::chrono::steady_clock::now() + bound;
  while ((!engine_->AllWorkersEnded() || !records_.Idle()) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void CNetUpdateView::BeginQuit() {
  quitting_ = true;
  engine_->StopLogin();
  // The package being copied stops after its current file; its journal entry
  // stays, so the card reads as interrupted, and its temporary copies go.
  if (IsTransferState(state_)) {
    records_.Quit(run_);
    engine_->AbortTransfers();
  }
  // The register's records too: a quit ends once they are written.
  if (engine_->AllWorkersEnded() && records_.Idle()) {
    CloseFrame();
    return;
  }
  // Each worker's end arrives as a message (OnWorkerEnded); a card that
  // stopped answering is left within the program's bound.
  QuitBegun(context());
  statusText = Text(kQuitting);
  ApplyControls();
  update();
}

bool CNetUpdateView::WorkRunning() const {
  return state_ == ViewState::LoggingIn || IsTransferState(state_) || quitting_;
}

// During a login Escape cancels the login and keeps the page; otherwise it takes the base class's
// path.
void CNetUpdateView::EscapePressed() {
  // A silent server would hold a login for long.
  if (state_ == ViewState::LoggingIn && !quitting_) {
    engine_->StopLogin();
    statusText = Text(kLoginStopped);
    SetState(ViewState::Idle);
    update();
    return;
  }
  CParentView::EscapePressed();
}

// Gives the first box that still needs input: the name, or the password once a name is there.
// Outside Idle it names no control.
QWidget* CNetUpdateView::FirstFocus() {
  if (state_ != ViewState::Idle) return nullptr;
  return accountEdit_->text().isEmpty() ? accountEdit_ : passwordEdit_;
}

bool CNetUpdateView::eventFilter(QObject* watched, QEvent* event) {
  // The space bar ticks the current row, as a click on it does.
  if (watched == softwareTable_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space) {
    if (QTreeWidgetItem* item = softwareTable_->currentItem()) RowClicked(item);
    // The key is consumed even without a current row, so the list does not react to it as well.
    return true;
  }
  return CParentView::eventFilter(watched, event);
}

void CNetUpdateView::focusInEvent(QFocusEvent* event) {
  CParentView::focusInEvent(event);
  focusTimer_.start();
}

// ---- Painting ----------------------------------------------------------------

void CNetUpdateView::OnDraw(QPainter& painter) {
  const int left = Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine;
  const int right = Qt::AlignRight | Qt::AlignTop | Qt::TextSingleLine;
  painter.setFont(defaultFont);
  painter.setPen(Qt::black);
  painter.drawText(Box(460, 50, 710, 66), left, Text(183));
  painter.drawText(Box(450, 90, 550, 106), right, Text(174));
  painter.drawText(Box(450, 74, 535, 90), right, Text(230));
  painter.drawText(Box(450, 120, 550, 136), right, Text(175));
  painter.drawText(Box(460, 180, 660, 196), left, Text(142));
  painter.setFont(smallFont);
  painter.drawText(Box(580, 150, 680, 166), right, Text(186));

  painter.setFont(buttonFont);
  painter.setPen(kStatusTextColor);
  const int wrap = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
  if (IsTransferState(state_)) {
    // The installed count is the bar's own text: the row below the bar
    // belongs to the links.
    const QRect box = Box(40, 470, 740, 490);
    painter.drawText(
        box, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
        painter.fontMetrics().elidedText(Q(CountText(TextOf(kQueuedLabel), run_.queued())),
                                         Qt::ElideRight, box.width()));
    if (stalled_) {
      painter.drawText(Box(500, 350, 720, 410), wrap, Text(kCardNotAnswering));
    } else if (!run_.currentPackage().empty()) {
      painter.drawText(
          Box(500, 350, 720, 410), wrap,
          Q(InstallingText(TextOf(kPackageWord), run_.currentPackage(), TextOf(kBeingInstalled))));
    }
  }
  // During a run four lines, so that the time left is never cut; outside
  // one the whole frame is free for a failure's reason, or shared with the
  // reason why Update is disabled, in red.
  const QRect statusBox = IsTransferState(state_) ? (run_.currentPackage().empty() && !stalled_
                                                         ? Box(500, 272, 720, 410)
                                                         : Box(500, 272, 720, 348))
                          : refusal_.isEmpty()    ? Box(480, 280, 720, 410)
                                                  : Box(480, 275, 720, 318);
  if (!statusText.isEmpty()) painter.drawText(statusBox, wrap, statusText);
  if (!refusal_.isEmpty() && !IsTransferState(state_)) {
    painter.setPen(kRefusalColor);
    painter.drawText(Box(480, 320, 720, 412), wrap, refusal_);
  }
  painter.setPen(Qt::white);
}

}  // namespace zantor
