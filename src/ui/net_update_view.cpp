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

namespace zantor {

namespace {

// String numbers of the module.
constexpr unsigned kLoginBitmap = 145;
constexpr unsigned kUpdateBitmap = 142;
constexpr unsigned kLoginCaption = 184;
constexpr unsigned kUpdateCaption = 185;
constexpr unsigned kStatusCaption = 228;
constexpr unsigned kEmptyUser = 172;
constexpr unsigned kShortPassword = 173;
constexpr unsigned kNoMedium = 170;
constexpr unsigned kLoggingIn = 198;
constexpr unsigned kListFailed = 193;
constexpr unsigned kListReady = 194;
constexpr unsigned kDownloadFailed = 212;
constexpr unsigned kDownloaded = 203;
constexpr unsigned kInstalled = 205;
constexpr unsigned kRunFinished = 218;
constexpr unsigned kUpdateFinished = 157;
constexpr unsigned kRetryQuestion = 221;
constexpr unsigned kQuitQuestion = 220;
constexpr unsigned kPackageWord = 214;
constexpr unsigned kBeingInstalled = 222;
constexpr unsigned kQueuedLabel = 225;
constexpr unsigned kInstalledLabel = 226;
constexpr unsigned kInstallFailed = 217;
constexpr unsigned kNotInstalled = 1350;
constexpr unsigned kLogNotOpened = 1352;
constexpr unsigned kInstallerFault = 1353;
constexpr unsigned kLoginStopped = 1354;
constexpr unsigned kCardChangedDuringQuestion = 1355;
constexpr unsigned kQuitting = 1356;
constexpr unsigned kDeviceInterrupted = 1360;
constexpr unsigned kCannotLogIn = 1361;
constexpr unsigned kCannotGetList = 1362;
constexpr unsigned kUserNameLabel = 174;
constexpr unsigned kPasswordLabel = 175;
constexpr unsigned kRememberLabel = 186;
constexpr unsigned kSerialLabel = 142;
constexpr unsigned kProgressLabel = 139;
constexpr unsigned kSoftwareListName = 1600;
constexpr unsigned kOlderQuestion = 1800;
constexpr unsigned kReinstallQuestion = 1801;
constexpr unsigned kWaitingForServer = 1802;
constexpr unsigned kAttemptFailed = 1803;
constexpr unsigned kSomeNotDownloaded = 1804;
constexpr unsigned kRetryWithCauses = 1805;
constexpr unsigned kFailedPackageLine = 1806;
constexpr unsigned kAndMore = 1807;
constexpr unsigned kCardReadOnly = 1808;

// The retry question lists this many packages, then how many more.
constexpr size_t kRetryListed = 10;
// How often the download line is looked at while no byte comes.
constexpr int kStallCheckMs = 500;
// Failures in red, beside what they concern.
const QColor kRefusalColor{200, 0, 0};

constexpr int kMinPasswordLength = 6;
constexpr unsigned kColumnHeaders[] = {177, 178, 207, 179, 180, 181};

// The table's boxes are given by their edges like every layout.
constexpr auto& Box = Edges;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

QString Q(const std::string& text) { return QString::fromStdString(text); }

// What the installer said beyond its cause: the file that read back wrong, or
// the journal step that failed.
std::string InstallDetail(const InstallFailure& failure) {
  if (std::string refused = RefusalDetail(failure); !refused.empty()) return refused;
  if (!failure.badFile.empty()) return ShownText(failure.badFile);
  if (!failure.mediumError.empty()) return ShownText(failure.mediumError);
  return ShownText(failure.journalError);
}

}  // namespace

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
  ejector_ = new CardEjector(*this, [this](const QString& status) {
    statusText = status.isEmpty() ? endStatus_ : status;
    update();
  });
  focusTimer_.setSingleShot(true);
  focusTimer_.setInterval(10);
  connect(&focusTimer_, &QTimer::timeout, this, [this] { data().skipNextClick = 0; });
  stallTimer_.setInterval(kStallCheckMs);
  connect(&stallTimer_, &QTimer::timeout, this, [this] { ShowDownloadLine(); });
  ApplyControls();
}

CNetUpdateView::~CNetUpdateView() {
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

void CNetUpdateView::CheckCard() {
  refusal_.clear();
  if (state_ != ViewState::ListShown || shownSerial_.empty()) return;
  const std::string root = data().GetDeviceRoot(shownSerial_);
  // Before a byte is downloaded: a card that takes no writes takes no update.
  if (!root.empty() && IsReadOnlyVolume(root)) refusal_ = Text(kCardReadOnly);
}

// ---- Media and the shown device -------------------------------------------

void CNetUpdateView::FillSerialBox() {
  fillingSerialBox_ = true;
  serialBox_->clear();
  const auto& devices = data().deviceList;
  if (devices.empty()) {
    selectedSerial_.clear();
    fillingSerialBox_ = false;
    return;
  }
  for (const DeviceInfo& device : devices) serialBox_->addItem(Q(device.serial));
  const int found =
      shownSerial_.empty() ? -1 : serialBox_->findText(Q(shownSerial_), Qt::MatchStartsWith);
  if (found >= 0) {
    serialBox_->setCurrentIndex(found);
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

void CNetUpdateView::MarkFailedRows() {
  if (runSerial_.empty() || runSerial_ != shownSerial_ || IsTransferState(state_)) return;
  for (const RunPackage& p : run_.packages()) {
    if (p.state == PackageState::kInstalled) continue;
    const unsigned id = p.state == PackageState::kDownloadFailed  ? kDownloadFailed
                        : p.state == PackageState::kInstallFailed ? kInstallFailed
                                                                  : kNotInstalled;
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

// ---- Login -----------------------------------------------------------------

void CNetUpdateView::LoginClicked() {
  CGlobalData& d = data();
  d.userName = accountEdit_->text().toStdString();
  {
    QByteArray typed = passwordEdit_->text().toUtf8();
    d.password = std::string_view(typed.constData(), static_cast<size_t>(typed.size()));
    typed.fill('\0');
  }
  if (d.userName.empty()) {
    ShowMessage(TextOf(kEmptyUser), "Error", MessageIcon::Error, MessageButtons::Ok,
                [this](MessageAnswer) { accountEdit_->setFocus(); });
    return;
  }
  if (Utf8ToUtf16(d.password).size() < kMinPasswordLength) {
    ShowMessage(TextOf(kShortPassword), "Error", MessageIcon::Error, MessageButtons::Ok,
                [this](MessageAnswer) { passwordEdit_->setFocus(); });
    return;
  }
  const std::string notice = d.RememberNotice(d.RememberAccount(rememberBox_->isChecked()));
  if (!notice.empty()) ShowMessage(notice, TextOf(186), MessageIcon::Warning);
  // After the notice is read.
  Deliver([this] { StartLogin(); });
}

void CNetUpdateView::StartLogin() {
  CGlobalData& d = data();
  // The list merges into the table as it is: the last run's marks stay on
  // their rows, but a rebuilt table no longer brings them back.
  runSerial_.clear();
  d.deviceSerial = selectedSerial_;
  const LoginRequest request{d.userName, d.password, d.deviceSerial,
                             d.GetDeviceRoot(d.deviceSerial), d.deviceLanguage};
  listRequested_ = false;
  if (engine_->StartLogin(request, events_)) {
    statusText = Text(kLoggingIn);
    // Said once, and kept while the login runs: the password goes in the
    // clear to a server the user chose.
    const EngineSettings& server = engine_->settings();
    clearLoginNotice_.clear();  // a stopped login may have left it
    if (!clearLoginTold_ && LoginGoesInClear(server.tls, server.host)) {
      clearLoginTold_ = true;
      clearLoginNotice_ = Q(
          FormatText(TextOf(kClearLoginNotice), {server.host + ":" + std::to_string(server.port)}));
      statusText = clearLoginNotice_;
    }
    SetState(ViewState::LoggingIn);
  } else {
    statusText = Text(kListFailed);
    SetState(ViewState::Idle);
  }
  update();
}

void CNetUpdateView::OnLoginStatus(const LoginEvent& event) {
  const int64_t code = event.code;
  const int64_t subCode = event.subCode;
  if (code == NET_LOGGED_IN || code == NET_LIST_REQUESTED) {
    listRequested_ = code == NET_LIST_REQUESTED;
    statusText =
        clearLoginNotice_.isEmpty() ? Text(LoginStatusStringId(code, subCode)) : clearLoginNotice_;
    update();
    return;
  }
  clearLoginNotice_.clear();
  if (code == NET_LIST_READY && event.offers.empty()) {
    statusText = Text(kListReady);
    engine_->StopLogin();
    SetState(ViewState::Idle);
  } else if (code == NET_LIST_READY) {
    TaskQueue offers;
    for (const TaskItem& item : event.offers) offers.Push(item);
    table_.FillFromServerList(offers);
    RefreshTable();
    statusText = Text(kListReady);
    SetState(ViewState::ListShown);
  } else {
    statusText = Q(LoginFailureText(code, subCode, event.reason));
    SetState(ViewState::Idle);
    // A refused login is most often a mistyped password: ready to retype.
    if (code == NET_LOGIN_FAILED && subCode == LOGIN_REFUSED) {
      passwordEdit_->setFocus(Qt::OtherFocusReason);
      passwordEdit_->selectAll();
    }
  }
  update();
}

std::string CNetUpdateView::LoginFailureText(int64_t code, int64_t subCode,
                                             const Reason& reason) const {
  std::string generic = TextOf(LoginStatusStringId(code, subCode));
  // "Login refused" is the server's own verdict; every other failure says
  // what the engine saw, naming the server or the proxy.
  if (code == NET_LOGIN_FAILED && subCode == LOGIN_REFUSED) return generic;
  if (reason.empty()) return generic;
  // The server sent the list; our own folder could not keep it.
  std::string worded = ShownText(Word(reason, [this](unsigned id) { return TextOf(id); }));
  if (code == NET_FOLDER_FAILED || code == NET_FILE_FAILED) return worded;
  const bool listStep = code != NET_LOGIN_FAILED && listRequested_;
  return FormatText(TextOf(listStep ? kCannotGetList : kCannotLogIn), {worded});
}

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
  TaskQueue pending;
  table_.QueueCheckedRows(pending, TextOf(kInstalled));
  run_.Begin(pending);
  runSerial_ = shownSerial_;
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
  if (code == ITEM_INSTALLING) installingRow_ = row;
  if (code == ITEM_INSTALLED || code == ITEM_INSTALL_FAILED) installingRow_ = -1;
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
  const QString text = Q(line).replace(figureUnit, QStringLiteral("\\1\u00A0\\2"));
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
  const auto lookup = [this](unsigned id) { return TextOf(id); };
  const std::vector<PackageOutcome> outcomes = run_.Outcomes();
  statusText = Q(InstallSummaryStatus(outcomes, lookup));
  run_.ClearCurrentPackage();
  SetState(ViewState::Idle);
  ShowDevice();
  RestoreFocus();
  update();
  const std::string text = InstallSummaryText(outcomes, lookup);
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
      OnInstallStage(event.value);
      return;
    case InstallEvent::Kind::kFileCopied:
      if (event.value != -1 && state_ == ViewState::FinishingInstalls) update();
      return;
    case InstallEvent::Kind::kTotal:
      return;
    case InstallEvent::Kind::kAllDone:
      OnInstallsDone(event.value);
      return;
    default:
      OnItemStatus(*ItemStatusOf(event), event.row, {}, event.failure);
      return;
  }
}

void CNetUpdateView::OnWorkerEnded() {
  if (quitting_) {
    if (engine_->AllWorkersEnded()) CloseFrame();
    return;
  }
  // A stopped install worker has left the medium: Update may be pressed again.
  ApplyControls();
}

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
  if (IsTransferState(state_)) engine_->AbortTransfers();
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!engine_->AllWorkersEnded() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void CNetUpdateView::BeginQuit() {
  quitting_ = true;
  engine_->StopLogin();
  // The package being copied stops after its current file; its journal entry
  // stays, so the card reads as interrupted, and its temporary copies go.
  if (IsTransferState(state_)) engine_->AbortTransfers();
  if (engine_->AllWorkersEnded()) {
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

QWidget* CNetUpdateView::FirstFocus() {
  if (state_ != ViewState::Idle) return nullptr;
  return accountEdit_->text().isEmpty() ? accountEdit_ : passwordEdit_;
}

bool CNetUpdateView::eventFilter(QObject* watched, QEvent* event) {
  // The space bar ticks the current row, as a click on it does.
  if (watched == softwareTable_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space) {
    if (QTreeWidgetItem* item = softwareTable_->currentItem()) RowClicked(item);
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
    if (!run_.currentPackage().empty()) {
      painter.drawText(
          Box(500, 350, 720, 410), wrap,
          Q(InstallingText(TextOf(kPackageWord), run_.currentPackage(), TextOf(kBeingInstalled))));
    }
  }
  // During a run four lines, so that the time left is never cut; outside
  // one the whole frame is free for a failure's reason, or shared with the
  // reason why Update is disabled, in red.
  const QRect statusBox =
      IsTransferState(state_)
          ? (run_.currentPackage().empty() ? Box(500, 272, 720, 410) : Box(500, 272, 720, 348))
      : refusal_.isEmpty() ? Box(480, 280, 720, 410)
                           : Box(480, 275, 720, 318);
  if (!statusText.isEmpty()) painter.drawText(statusBox, wrap, statusText);
  if (!refusal_.isEmpty() && !IsTransferState(state_)) {
    painter.setPen(kRefusalColor);
    painter.drawText(Box(480, 320, 720, 412), wrap, refusal_);
  }
  painter.setPen(Qt::white);
}

}  // namespace zantor
