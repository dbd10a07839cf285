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
#include "ui/local_update_view_parts.h"

namespace zantor {

using namespace local_view;  // the view's string numbers and layout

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
      events_(std::make_shared<GuiEventSink<LocalInstallEvent>>(
          this, [this](const LocalInstallEvent& event) {
            // While a question is open the worker's events wait for its answer.
            Deliver([this, event] { OnWorkerEvent(event); });
          })) {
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
  // First no event reaches this view any more, then the thread goes on alone.
  events_->Detach();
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
  BrowseForFolder(Text(kBrowseTitle).toStdString(), start.toStdString(),
                  [this](const std::string& chosen) {
                    const QString path = QString::fromStdString(chosen);
                    if (path.isEmpty() || path == currentFolder) return;
                    OpenFolder(path);
                  });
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
