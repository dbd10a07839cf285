#include "ui/local_update_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPainter>
#include <QProgressBar>
#include <QSettings>
#include <algorithm>

#include "core/global_data.h"
#include "core/size_text.h"
#include "install/eject_message.h"
#include "install/run_outcome.h"
#include "install/service_records.h"
#include "platform/codepage.h"
#include "platform/program_paths.h"
#include "platform/shown_text.h"
#include "platform/volume.h"
#include "ui/bitmap_button.h"
#include "ui/card_ejector.h"
#include "ui/dialogs.h"
#include "ui/edges.h"
#include "ui/gui_thread_call.h"

namespace zantor {

namespace {

constexpr unsigned kInstallCaption = 130;
constexpr unsigned kInstallBitmap = 144;
constexpr unsigned kOpenCaption = 140;
constexpr unsigned kBrowseTitle = 1990;  // the folder browser's title
constexpr unsigned kApplicationTitle = 129;

// Where a package's list item finds its record in the source's list.
constexpr int kPackageIndexRole = Qt::UserRole;
// Why the package failed in the last run (empty: it did not).
constexpr int kFailedCauseRole = Qt::UserRole + 1;
constexpr unsigned kFailedMark = 1400;  // "not installed", after a failed row's title
constexpr unsigned kQuitQuestion = 1401;
constexpr unsigned kQuitting = 1402;
constexpr unsigned kChooseFolderFirst = 1624;
constexpr int kSerialBoxWidth = 185;
constexpr int kSerialBoxMaxWidth = 300;    // up to the list's right edge at most
constexpr unsigned kAllCardsEntry = 1530;  // "All connected cards (%1)"
// Marks the serial box's entry that stands for every connected card
// (QComboBox::addItem's user data).
constexpr int kAllCardsRole = Qt::UserRole;
constexpr unsigned kFolderLabel = 133;
constexpr unsigned kSerialLabel = 142;
constexpr unsigned kPackagesLabel = 134;
constexpr unsigned kSelectAllLabel = 132;
constexpr unsigned kProgressLabel = 139;
constexpr unsigned kOneUnusable = 1634;
constexpr unsigned kSeveralUnusable = 1635;
constexpr unsigned kCardNowTicksCleared = 1639;
constexpr unsigned kCardNow = 1640;
constexpr unsigned kCardNotAnswering = 1431;
constexpr unsigned kSamePackagesQuestion = 2070;  // "Install the same %1 packages onto card %2?"
constexpr unsigned kSamePackageQuestion = 2071;   // the same for one package
constexpr unsigned kEjectAllCards = 2072;         // "Eject all"
constexpr unsigned kEjectOneCard = 2073;          // "Eject %1"
constexpr unsigned kEveryCardLabel = 2074;        // "Update every card put in"
constexpr unsigned kCardsUpdated = 2075;          // "Cards updated: %1"
constexpr unsigned kCacheOnlyCheck = 2102;
// How long the full bar stays before a run's closing message.
constexpr std::chrono::milliseconds kEndPause{1000};
const QColor kFailedColor{176, 0, 0};
const QColor kRefusalColor{200, 0, 0};

struct PaintedText {
  unsigned stringId;
  bool buttonFont;  // else the small font
  QRect rect;
  int flags;
};

constexpr int kLeftTop = Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine;
constexpr int kWrap = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;

// The fixed texts, in painting order.
const PaintedText kTexts[] = {
    {138, true, Edges(37, 107, 177, 125), kLeftTop},
    {144, false, Edges(54, 127, 174, 144), kLeftTop},
    {146, false, Edges(54, 147, 174, 163), kLeftTop},
    {145, false, Edges(54, 167, 174, 183), kLeftTop},
    {141, true, Edges(37, 206, 137, 224), kLeftTop},
    {150, false, Edges(54, 238, 314, 276), kWrap},
    {151, false, Edges(54, 274, 314, 312), kWrap},
    {152, false, Edges(54, 314, 314, 352), kWrap},
    {153, false, Edges(54, 354, 314, 412), kWrap},
    {1104, false, Edges(37, 404, 317, 424), kWrap},
    // Ends six pixels short of the bar, which starts at 100.
    {139, true, Edges(14, 480, 94, 500), Qt::AlignRight | Qt::AlignTop | Qt::TextSingleLine},
    {133, true, Edges(322, 52, 522, 68), kLeftTop},
    {142, true, Edges(322, 107, 462, 123), kLeftTop},
    {134, true, Edges(322, 162, 462, 178), kLeftTop},
};

// The figures reach to the package column, so that grouped sizes of many
// gigabytes are shown whole.
const QRect kSelectedInfoRect = Edges(180, 127, 317, 143);
const QRect kRequiredRect = Edges(180, 147, 317, 163);
const QRect kFreeRect = Edges(180, 167, 317, 183);
const QRect kSelectAllLabelRect = Edges(635, 175, 725, 193);
// In the free room above the package details: the every card box, its
// label, and the count under it.
constexpr QPoint kEveryCardBoxAt(37, 62);
const QRect kEveryCardLabelRect = Edges(56, 60, 317, 78);
const QRect kCardsUpdatedRect = Edges(56, 80, 317, 96);
const QRect kBottomLineRect = Edges(50, 500, 750, 520);
// Below the free space figure: why Install is off.
const QRect kRefusalRect = Edges(54, 185, 317, 203);
// Under the package list: the files that are not valid packages.
const QRect kListRect(336, 192, 388, 220);
// Rows free between the list and the buttons.
constexpr int kFreeBelowList = 19;
// Files the line under the list names one by one.
constexpr size_t kUnusableNamed = 3;
constexpr unsigned kAndMore = 1645;

// The cards of "All connected cards": those with a serial number, which the
// device program's configuration receives.
std::vector<LocalCard> AllCards(const std::vector<DeviceInfo>& devices) {
  std::vector<LocalCard> cards;
  for (const DeviceInfo& device : devices) {
    if (!device.serial.empty()) cards.push_back({device.serial, device.root});
  }
  return cards;
}

// The program's settings file, read and written each time, so that it
// follows $XDG_CONFIG_HOME as it is then.
QString SettingsFile() {
  return QString::fromStdString(UserConfigFolder()) + QStringLiteral("updatezantor.conf");
}
const QString kLastFolderKey = QStringLiteral("local/lastFolder");

void DrawElided(QPainter& painter, const QRect& rect, const QString& text) {
  painter.drawText(rect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
                   painter.fontMetrics().elidedText(text, Qt::ElideRight, rect.width()));
}

}  // namespace

QString PackageFolderOf(const QString& path, bool anyFile) {
  if (path.isEmpty()) return {};
  const QFileInfo info(path);
  if (info.isDir()) return QFileInfo(info.absoluteFilePath()).canonicalFilePath();
  if (!info.isFile()) return {};
  if (!anyFile && info.suffix().compare(QStringLiteral("zip"), Qt::CaseInsensitive) != 0) return {};
  return info.absoluteDir().canonicalPath();
}

QString CLocalUpdateView::LastFolder() {
  const QSettings settings(SettingsFile(), QSettings::IniFormat);
  return settings.value(kLastFolderKey).toString();
}

CLocalUpdateView::CLocalUpdateView(ViewContext& context, int controlId, QWidget* frame)
    : CParentView(context, controlId, frame),
      freeSpace_([](const std::string& root) { return FreeBytes(root); }),
      gui_(std::make_shared<GuiThreadCall>(this)) {
  openButton_ = new CBitmapButton(kLocalOpenButtonId, this);
  openButton_->setFont(smallFont);
  openButton_->SetColors(kButtonBackground);
  openButton_->SetFlat(false);
  openButton_->SetCaption(Text(kOpenCaption));
  openButton_->setGeometry(640, 72, 90, 24);

  folderEdit_ = new QLineEdit(this);
  folderEdit_->setObjectName(QString::number(kLocalFolderEditId));
  folderEdit_->setFrame(false);
  folderEdit_->setGeometry(334, 72, 290, 24);
  folderEdit_->setEnabled(false);

  serialBox_ = new QComboBox(this);
  serialBox_->setObjectName(QString::number(kSerialBoxId));
  serialBox_->setGeometry(334, 128, kSerialBoxWidth, 20);

  selectAllBox_ = new QCheckBox(this);
  selectAllBox_->setObjectName(QString::number(kLocalSelectAllId));
  // As large as the style draws the box.
  selectAllBox_->setGeometry(
      QRect(QPoint(617, 173), selectAllBox_->sizeHint().expandedTo(QSize(13, 13))));
  // The view's background shows through the box.
  selectAllBox_->setAttribute(Qt::WA_TranslucentBackground);

  everyCardBox_ = new QCheckBox(this);
  everyCardBox_->setObjectName(QString::number(kLocalEveryCardBoxId));
  everyCardBox_->setGeometry(
      QRect(kEveryCardBoxAt, everyCardBox_->sizeHint().expandedTo(QSize(13, 13))));
  everyCardBox_->setAttribute(Qt::WA_TranslucentBackground);

  packageList_ = new QListWidget(this);
  packageList_->setObjectName(QString::number(kLocalPackageListId));
  packageList_->setGeometry(kListRect);

  unusableLabel_ = new QLabel(this);
  unusableLabel_->setObjectName(QString::number(kLocalUnusableLineId));
  unusableLabel_->setFont(smallFont);
  unusableLabel_->setWordWrap(true);
  unusableLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  unusableLabel_->hide();
  packageList_->setViewMode(QListView::ListMode);
  packageList_->setSelectionBehavior(QAbstractItemView::SelectRows);

  installButton_ = CreateBitmapButton(kLocalInstallButtonId, kInstallBitmap, kInstallCaption,
                                      QRect(130, 432, 130, 40), smallFont);

  progressBar_ = new QProgressBar(this);
  progressBar_->setObjectName(QString::number(kProgressBarId));
  progressBar_->setGeometry(100, 480, 580, 20);
  progressBar_->setTextVisible(false);
  progressBar_->setRange(0, 100);
  progressBar_->setValue(0);

  serialBox_->clear();
  FillSerialBox();
  for (QWidget* control :
       {static_cast<QWidget*>(openButton_), static_cast<QWidget*>(folderEdit_),
        static_cast<QWidget*>(serialBox_), static_cast<QWidget*>(selectAllBox_),
        static_cast<QWidget*>(packageList_), static_cast<QWidget*>(everyCardBox_)}) {
    control->show();
  }
  data().deviceSerial = chosenSerial.toStdString();

  connect(openButton_, &QAbstractButton::clicked, this, [this] { OnOpenFolder(); });
  connect(packageList_, &QListWidget::itemChanged, this,
          [this](QListWidgetItem* item) { OnPackageItemChanged(item); });
  connect(packageList_, &QListWidget::currentItemChanged, this,
          [this](QListWidgetItem* item) { OnPackageItemChanged(item); });
  connect(serialBox_, &QComboBox::activated, this, [this](int index) { OnSerialChange(index); });
  connect(selectAllBox_, &QAbstractButton::clicked, this, [this] { OnSelectAll(); });
  connect(everyCardBox_, &QAbstractButton::toggled, this, [this](bool on) {
    if (!on) queuedCards_.clear();
    update();
  });
  connect(installButton_, &QAbstractButton::clicked, this, [this] { OnInstall(); });
  stallTimer_ = new QTimer(this);
  stallTimer_->setInterval(1000);
  connect(stallTimer_, &QTimer::timeout, this, [this] {
    if (stalled_ || std::chrono::steady_clock::now() - lastProgress_ < stallAfter) return;
    stalled_ = true;
    update();
  });

  ejector_ = new CardEjector(*this, [this](const QString& status) {
    statusText = status.isEmpty() ? runStatus_ : status;
    update();
  });

  CreateBackButton();
  // The every card box is read first, at the top of the left column.
  SetTabOrder({everyCardBox_, folderEdit_, openButton_, serialBox_, selectAllBox_, packageList_,
               installButton_});
  NameControl(folderEdit_, kFolderLabel);
  NameControl(serialBox_, kSerialLabel);
  NameControl(selectAllBox_, kSelectAllLabel);
  NameControl(everyCardBox_, kEveryCardLabel);
  NameControl(packageList_, kPackagesLabel);
  NameControl(progressBar_, kProgressLabel);
}

QWidget* CLocalUpdateView::FirstFocus() { return openButton_; }

CLocalUpdateView::~CLocalUpdateView() {
  // First no callback reaches this view any more (a call the worker waits
  // for is dropped and wakes it), then the thread goes on alone.
  gui_->Detach();
  if (worker_) worker_->Detach();
}

void CLocalUpdateView::FillSerialBox() {
  const std::vector<DeviceInfo>& devices = data().deviceList;
  if (devices.empty()) {
    statusText = Text(kStringNoMedium);
    chosenSerial.clear();
    installButton_->hide();
    return;
  }
  for (const DeviceInfo& device : devices)
    serialBox_->addItem(QString::fromStdString(device.serial));
  // Several cards can be updated in one run; the entry comes last, so the
  // first card stays the one chosen by default.
  const size_t cards = AllCards(devices).size();
  if (cards > 1) {
    const std::string entry =
        FormatText(Text(kAllCardsEntry).toStdString(), {std::to_string(cards)});
    serialBox_->addItem(QString::fromStdString(entry), QVariant(true));
  }
  // What the last run did stays until the next one.
  statusText = runStatus_;
  int index = -1;
  if (allCards_) {
    index = cards > 1 ? serialBox_->count() - 1 : -1;
    allCards_ = index >= 0;
  } else if (!chosenSerial.isEmpty()) {
    // The medium chosen before, when it is still there; then, as the system
    // list box would, the first serial beginning with it.
    index = serialBox_->findText(chosenSerial, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) index = serialBox_->findText(chosenSerial, Qt::MatchStartsWith);
  }
  if (index < 0) index = 0;
  serialBox_->setCurrentIndex(index);
  // The chosen serial always names the entry shown, so the list follows it.
  chosenSerial = serialBox_->itemText(index);
  // The entry for every card is longer than a serial: the box grows into
  // the free room on its right rather than cut it.
  int widest = 0;
  for (int i = 0; i < serialBox_->count(); ++i) {
    widest = std::max(widest, serialBox_->fontMetrics().horizontalAdvance(serialBox_->itemText(i)));
  }
  constexpr int kFrameAndArrow = 40;
  serialBox_->resize(std::clamp(widest + kFrameAndArrow, kSerialBoxWidth, kSerialBoxMaxWidth),
                     serialBox_->height());
  installButton_->show();
}

void CLocalUpdateView::OnOpenFolder() {
  if (installing_) return;
  // The browser opens where the user went last, not in the working folder.
  QString start = currentFolder.isEmpty() ? LastFolder() : currentFolder;
  if (!start.isEmpty() && !QFileInfo(start).isDir()) start.clear();
  const std::string chosen =
      dialogs().BrowseForFolder(window(), Text(kBrowseTitle).toStdString(), start.toStdString());
  const QString path = QString::fromStdString(chosen);
  if (path.isEmpty() || path == currentFolder) return;
  OpenFolder(path);
}

bool CLocalUpdateView::OpenFolder(const QString& path) {
  if (installing_ || path.isEmpty()) return false;
  currentFolder = path;
  folderEdit_->setText(path);
  // Other packages: the last run's ticks no longer stand for anything.
  runEnded_ = false;
  {
    // Kept for the next start; a settings file that cannot be written
    // costs only that.
    if (MakePrivateFolder(UserConfigFolder())) {
      QSettings settings(SettingsFile(), QSettings::IniFormat);
      settings.setValue(kLastFolderKey, path);
      settings.sync();
      QFile::setPermissions(SettingsFile(), QFile::ReadOwner | QFile::WriteOwner);
    }
  }

  // The items refer to the records that the scan replaces.
  packageList_->clear();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  source_.ScanPackageFolder(path.toStdString(), data().services().languages.systemLanguage);
  QApplication::restoreOverrideCursor();
  if (source_.localPackages.empty()) selectAllBox_->setChecked(false);
  FillPackageList();
  UpdateSpaceFigures();
  return true;
}

void CLocalUpdateView::FillPackageList() {
  const std::vector<LocalPackage>& packages = source_.localPackages;
  for (size_t i = 0; i < packages.size(); ++i) {
    auto* item = new QListWidgetItem(QString::fromStdString(packages[i].title));
    item->setData(kPackageIndexRole, static_cast<qulonglong>(i));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    packageList_->addItem(item);
    // Checked once listed, so the change reaches OnPackageItemChanged.
    item->setCheckState(Qt::Checked);
    MarkFailed(item);
  }
  // Every other .zip file the scan looked at, greyed and never ticked, so
  // the user sees why it is not offered.
  const StringLookup lookup = [this](unsigned id) { return Text(id).toStdString(); };
  QStringList named;
  size_t listed = 0;
  for (const UnusableFile& file : source_.unusableFiles) {
    const QString name = QString::fromStdString(file.path.filename().string());
    const QString reason = Text(PackageProblemStringId(file.problem));
    auto* item = new QListWidgetItem(name);
    item->setFlags(Qt::NoItemFlags);
    item->setData(Qt::CheckStateRole, Qt::Unchecked);
    item->setToolTip(reason);
    packageList_->addItem(item);
    // The line names a few; the rows and their tooltips name every one.
    if (++listed <= kUnusableNamed) named.push_back(name + QStringLiteral(", ") + reason);
  }
  if (source_.unusableFiles.size() > kUnusableNamed) {
    named.push_back(QString::fromStdString(FormatText(
        lookup(kAndMore), {std::to_string(source_.unusableFiles.size() - kUnusableNamed)})));
  }
  const size_t unusable = source_.unusableFiles.size();
  if (unusable == 0) {
    unusableText_.clear();
  } else if (unusable == 1) {
    unusableText_ = Text(kOneUnusable).replace(QStringLiteral("%1"), named.front());
  } else {
    unusableText_ = QString::fromStdString(
        FormatText(lookup(kSeveralUnusable),
                   {std::to_string(unusable), named.join(QStringLiteral("; ")).toStdString()}));
  }
  // The line goes under the list, which gives up what the line needs
  // beyond the free row there.
  unusableLabel_->setText(unusableText_);
  unusableLabel_->setVisible(!unusableText_.isEmpty());
  const int lineHeight =
      unusableText_.isEmpty() ? 0 : unusableLabel_->heightForWidth(kListRect.width());
  const int taken = std::max(0, lineHeight - kFreeBelowList);
  packageList_->setGeometry(kListRect.adjusted(0, 0, 0, -taken));
  unusableLabel_->setGeometry(kListRect.left(), packageList_->geometry().bottom() + 2,
                              kListRect.width(), lineHeight);
}

int CLocalUpdateView::PackageRows() const {
  int rows = 0;
  for (int i = 0; i < packageList_->count(); ++i) {
    if (PackageOf(packageList_->item(i)) != nullptr) ++rows;
  }
  return rows;
}

void CLocalUpdateView::RefillPackageList(bool keepTicks) {
  std::vector<bool> ticked;
  ticked.reserve(static_cast<size_t>(packageList_->count()));
  for (int i = 0; i < packageList_->count(); ++i)
    ticked.push_back(packageList_->item(i)->checkState() == Qt::Checked);
  packageList_->clear();
  FillPackageList();
  selectAllBusy = true;
  for (int i = 0; i < packageList_->count(); ++i) {
    QListWidgetItem* item = packageList_->item(i);
    if (PackageOf(item) == nullptr) continue;
    const bool tick = keepTicks && static_cast<size_t>(i) < ticked.size() && ticked[i];
    item->setCheckState(tick ? Qt::Checked : Qt::Unchecked);
  }
  selectAllBusy = false;
  const int rows = PackageRows();
  int checked = 0;
  for (int i = 0; i < packageList_->count(); ++i) {
    if (PackageOf(packageList_->item(i)) != nullptr &&
        packageList_->item(i)->checkState() == Qt::Checked)
      ++checked;
  }
  selectAllBox_->setChecked(rows > 0 && checked == rows);
}

void CLocalUpdateView::MarkFailed(QListWidgetItem* item) {
  const LocalPackage* package = PackageOf(item);
  if (package == nullptr) return;
  const auto failed = failedCauses_.find(package->path.filename().string());
  if (failed == failedCauses_.end()) {
    item->setText(QString::fromStdString(package->title));
    item->setData(kFailedCauseRole, QVariant());
    item->setData(Qt::ForegroundRole, QVariant());
    item->setToolTip(QString());
    return;
  }
  const QString cause = QString::fromStdString(failed->second);
  item->setText(QString::fromStdString(package->title) + QStringLiteral(" - ") + Text(kFailedMark));
  item->setData(kFailedCauseRole, cause);
  item->setForeground(kFailedColor);
  item->setToolTip(cause);
}

QString CLocalUpdateView::FailedCause(int row) const {
  const QListWidgetItem* item = packageList_->item(row);
  return item == nullptr ? QString() : item->data(kFailedCauseRole).toString();
}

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

const LocalPackage* CLocalUpdateView::PackageOf(const QListWidgetItem* item) const {
  if (item == nullptr) return nullptr;
  bool ok = false;
  const qulonglong index = item->data(kPackageIndexRole).toULongLong(&ok);
  if (!ok || index >= source_.localPackages.size()) return nullptr;
  return &source_.localPackages[index];
}

void CLocalUpdateView::OnPackageItemChanged(QListWidgetItem* item) {
  selectedInfo.clear();
  if (PackageOf(item) == nullptr || selectAllBusy) {
    update();
    return;
  }
  // The figures follow the ticks; the information the highlighted row,
  // whichever row was ticked (a tick is all there is while none is).
  const QListWidgetItem* current = packageList_->currentItem();
  if (const LocalPackage* shown = PackageOf(current != nullptr ? current : item)) {
    selectedInfo = QString::fromStdString(shown->infoText);
  }
  int checked = 0;
  for (int i = 0; i < packageList_->count(); ++i) {
    if (PackageOf(packageList_->item(i)) != nullptr &&
        packageList_->item(i)->checkState() == Qt::Checked)
      ++checked;
  }
  selectAllBox_->setChecked(checked > 0 && checked == PackageRows());
  UpdateSpaceFigures();
}

void CLocalUpdateView::OnSelectAll() {
  selectAllBusy = true;
  const Qt::CheckState state = selectAllBox_->isChecked() ? Qt::Checked : Qt::Unchecked;
  for (int i = 0; i < packageList_->count(); ++i) {
    QListWidgetItem* item = packageList_->item(i);
    if (PackageOf(item) == nullptr) continue;
    item->setCheckState(state);
    item->setSelected(false);
  }
  selectAllBusy = false;
  selectedInfo.clear();
  UpdateSpaceFigures();
}

void CLocalUpdateView::OnSerialChange(int index) {
  if (installing_ || index < 0) return;
  allCards_ = serialBox_->itemData(index, kAllCardsRole).toBool();
  chosenSerial = serialBox_->itemText(index);
  if (chosenSerial.toStdString() != data().deviceSerial) {
    data().deviceSerial = chosenSerial.toStdString();
    if (runEnded_) {
      // The ticks of the last run are meant for the next card.
      RefillPackageList(true);
    } else {
      // Chosen on purpose: every package is offered for it, ticked.
      packageList_->clear();
      FillPackageList();
    }
    statusText = runStatus_;
  }
  // Also without packages the figures are now the new card's (or all cards').
  UpdateSpaceFigures();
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
  LocalInstallCallbacks callbacks = WorkerCallbacks();
  if (callbacksFilter_) callbacks = callbacksFilter_(std::move(callbacks));
  // The service register gets a record per package and card.
  RecordLocalRun(
      job, callbacks, AnsiCodePageOf(data().services().languages.systemLanguage),
      [cancel = cancel_] { return cancel->load(); },
      CauseWords([this](unsigned id) { return data().LoadString(id); }));
  if (!worker_->Start(std::move(job), std::move(callbacks))) {
    closeButton->setEnabled(true);
    installButton_->setEnabled(true);
    OnInstallFinished();
  }
}

LocalInstallCallbacks CLocalUpdateView::WorkerCallbacks() {
  // Each runs on the worker thread and hands its work to this view's thread,
  // where it waits while a question is open; none makes the worker wait.
  std::shared_ptr<GuiThreadCall> gui = gui_;
  struct Hand {
    CLocalUpdateView* view;
    std::shared_ptr<GuiThreadCall> gui;
    void Post(std::function<void()> work) const {
      gui->Post([view = view, work = std::move(work)] { view->Deliver(work); });
    }
  };
  const Hand hand{this, gui};
  LocalInstallCallbacks callbacks;
  callbacks.setCurrentPackage = [this, hand](const std::string& fileName) {
    hand.Post([this, name = QString::fromStdString(fileName)] {
      // The run is over: the closing reset takes the bar back to 0.
      if (name.isEmpty()) barOffset_ = barPackage_ = 0;
      currentPackage = name;
      currentPhase.clear();
      update();
    });
  };
  callbacks.setPhase = [this, hand](InstallPhase phase) {
    hand.Post([this, phase] {
      currentPhase = Text(PhaseStringId(phase));
      ProgressSeen();
      update();
    });
  };
  callbacks.setProgressRange = [this, hand](uint64_t maximum) {
    // A package's range is its bytes on every card; the one before it is done.
    hand.Post([this, maximum] {
      barOffset_ += barPackage_;
      barPackage_ = maximum;
      progressBar_->setValue(progressScale_.Value(barOffset_));
    });
  };
  callbacks.setProgressPosition = [this, hand](uint64_t position) {
    hand.Post([this, position] {
      progressBar_->setValue(progressScale_.Value(barOffset_ + std::min(position, barPackage_)));
      ProgressSeen();
    });
  };
  callbacks.cardPackageDone = [this, hand](const LocalCard&, const LocalPackage&,
                                           const InstallFailure& failure) {
    if (failure.cacheOnlyCheck.empty()) return;
    hand.Post([this, why = failure.cacheOnlyCheck] { cacheOnly_ = why; });
  };
  callbacks.finished = [this, hand](const LocalInstallResult& result) {
    hand.Post([this, result] { OnWorkerEnded(result); });
  };
  return callbacks;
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

void CLocalUpdateView::OnDraw(QPainter& painter) {
  painter.setBackgroundMode(Qt::TransparentMode);
  for (const PaintedText& text : kTexts) {
    painter.setFont(text.buttonFont ? buttonFont : smallFont);
    painter.drawText(text.rect, text.flags, Text(text.stringId));
  }
  painter.setFont(smallFont);
  painter.drawText(kSelectedInfoRect, kLeftTop, selectedInfo);
  painter.drawText(kRequiredRect, kLeftTop, requiredText);
  const QPen plain = painter.pen();
  if (!refusalText_.isEmpty()) {
    painter.setPen(kRefusalColor);
    painter.drawText(kFreeRect, kLeftTop, freeText);
    painter.drawText(
        kRefusalRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
        painter.fontMetrics().elidedText(refusalText_, Qt::ElideRight, kRefusalRect.width()));
    painter.setPen(plain);
  } else {
    painter.drawText(kFreeRect, kLeftTop, freeText);
  }
  painter.drawText(kSelectAllLabelRect, kLeftTop, Text(132));
  painter.setFont(buttonFont);
  painter.drawText(kEveryCardLabelRect, kLeftTop, Text(kEveryCardLabel));
  painter.setFont(smallFont);
  if (EveryCardMode() || cardsUpdated_ > 0) {
    painter.drawText(
        kCardsUpdatedRect, kLeftTop,
        Text(kCardsUpdated).replace(QStringLiteral("%1"), QString::number(cardsUpdated_)));
  }

  const QPen previous = painter.pen();
  painter.setPen(kStatusTextColor);
  // One line: a status (no medium, the last run, quitting) hides the package name.
  if (statusText.isEmpty() && stalled_) {
    painter.setFont(buttonFont);
    DrawElided(painter, kBottomLineRect, Text(kCardNotAnswering));
  } else if (statusText.isEmpty()) {
    DrawElided(painter, kBottomLineRect,
               currentPackage.isEmpty() || currentPhase.isEmpty()
                   ? currentPackage
                   : currentPackage + QStringLiteral(" \u2013 ") + currentPhase);
  } else {
    painter.setFont(buttonFont);
    DrawElided(painter, kBottomLineRect, statusText);
  }
  painter.setPen(previous);
}

}  // namespace zantor
