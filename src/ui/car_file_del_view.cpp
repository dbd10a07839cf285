#include "ui/car_file_del_view.h"

#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTimerEvent>
#include <QTreeWidget>
#include <algorithm>

#include "core/global_data.h"
#include "core/messages.h"
#include "install/eject_message.h"
#include "install/run_outcome.h"
#include "platform/codepage.h"
#include "platform/volume.h"
#include "removal/delete_worker.h"
#include "ui/bitmap_button.h"
#include "ui/card_ejector.h"
#include "ui/check_type_view.h"
#include "ui/dialogs.h"
#include "ui/edges.h"
#include "ui/run_records.h"

namespace zantor {

namespace {

constexpr unsigned kSerialLabel = 147;
constexpr unsigned kNoMedium = 170;
constexpr unsigned kSelectHeader = 177;
constexpr unsigned kNameHeader = 178;
constexpr unsigned kVersionHeader = 179;
constexpr unsigned kDeleteCaption = 206;
constexpr unsigned kLanguageHeader = 207;
constexpr unsigned kDeleteFailed = 209;
constexpr unsigned kDeleteFinished = 210;
constexpr unsigned kDeleting = 211;
constexpr unsigned kDeleteBitmap = 143;
constexpr unsigned kReadOnlyCard = 1213;
constexpr unsigned kQuittingAfterDeletion = 1403;
constexpr unsigned kDeleteCountQuestion = 1404;
constexpr unsigned kCardChanged = 1405;
constexpr unsigned kDeleteSummary = 1406;
constexpr unsigned kApplicationTitle = 129;
constexpr unsigned kSoftwareListName = 1601;
constexpr unsigned kFilesLeft = 1407;
constexpr unsigned kDeleteSummaryStatus = 1408;
constexpr unsigned kNothingFromReadOnly = 1409;
constexpr unsigned kDeleteNotTried = 1410;
constexpr unsigned kItemDeleted = 219;
constexpr unsigned kCardNowTicksCleared = 1639;
constexpr unsigned kCardNow = 1640;  // " deleted.", after the entry
constexpr unsigned kAndMore = 1645;
constexpr unsigned kCannotBeRestored = 1646;
constexpr unsigned kCancelCaption = 1647;
constexpr unsigned kDeletedList = 1648;
// Entries a question or a result names one by one; the rest are counted.
constexpr size_t kEntriesNamed = 10;
constexpr unsigned kFolderUnreadable = 1411;
constexpr unsigned kNoLongerThatCard = 1412;
constexpr unsigned kInterruptedVersion = 1413;

unsigned FailureString(DeleteFailure failure) {
  switch (failure) {
    case DeleteFailure::kFilesLeft:
      return kFilesLeft;
    case DeleteFailure::kReadOnly:
      return kReadOnlyCard;
    case DeleteFailure::kUnreadable:
    case DeleteFailure::kUnsafe:
      return kFolderUnreadable;
    case DeleteFailure::kCardChanged:
      return kNoLongerThatCard;
    case DeleteFailure::kNone:
      break;
  }
  return kDeleteNotTried;
}

enum Column { kCheckColumn, kVehicleColumn, kVersionColumn, kLanguageColumn };

QString Utf8(const std::string& text) { return QString::fromStdString(text); }

// An entry as the list shows it: "land rover V01.00, FR".
std::string Entry(const TaskItem& item) {
  std::string text = item.name;
  if (!item.version.empty()) text += " " + item.version;
  if (!item.language.empty()) text += ", " + item.language;
  return text;
}

}  // namespace

CCarFileDelView::CCarFileDelView(ViewContext& context, QWidget* frame,
                                 std::shared_ptr<DeleteEventSink> workerSink)
    : CParentView(context, kFunctionViewId, frame),
      events_(std::make_shared<GuiEventSink<DeleteEvent>>(
          this,
          [this](const DeleteEvent& event) { Deliver([this, event] { OnDeleteEvent(event); }); })),
      workerSink_(workerSink ? std::move(workerSink) : events_),
      runner_(std::make_unique<DeletionRunner>(*workerSink_, data())) {
  serialBox_ = new QComboBox(this);
  serialBox_->setObjectName(QString::number(kSerialBoxId));
  serialBox_->setEditable(false);
  serialBox_->setGeometry(100, 210, 150, 20);
  connect(serialBox_, &QComboBox::currentIndexChanged, this, [this] { OnSerialChange(); });

  softwareList_ = new QTreeWidget(this);
  softwareList_->setObjectName(QString::number(kSoftwareListId));
  softwareList_->setGeometry(335, 50, 400, 365);
  softwareList_->setRootIsDecorated(false);
  softwareList_->setItemsExpandable(false);
  softwareList_->setUniformRowHeights(true);
  softwareList_->setSelectionBehavior(QAbstractItemView::SelectRows);
  softwareList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  softwareList_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The columns fill the list's whole width, so a vertical bar or the frame
  // would push the last few pixels of the language column (two letters in
  // 100 pixels) out of view and show a bar that scrolls nothing.
  softwareList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  softwareList_->setColumnCount(4);
  softwareList_->setHeaderLabels(
      {Text(kSelectHeader), Text(kNameHeader), Text(kVersionHeader), Text(kLanguageHeader)});
  softwareList_->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  softwareList_->header()->setStretchLastSection(false);
  softwareList_->header()->setSectionsMovable(false);
  const int widths[] = {50, 150, 100, 100};
  for (int column = 0; column < 4; ++column) softwareList_->setColumnWidth(column, widths[column]);
  // The check box follows clicks on the whole row, the box included, so the
  // view inverts it itself rather than letting the box toggle on its own too.
  connect(softwareList_, &QAbstractItemView::clicked, this,
          [this](const QModelIndex& index) { OnRowClick(index); });
  softwareList_->installEventFilter(this);

  deleteButton_ = CreateBitmapButton(kDeleteRunButtonId, kDeleteBitmap, kDeleteCaption,
                                     QRect(130, 432, 130, 40), smallFont);
  connect(deleteButton_, &QAbstractButton::clicked, this, [this] { OnDelete(); });
  ejector_ = new CardEjector(*this, [this](const QString& status) {
    statusText = status.isEmpty() ? Text(kDeleteFinished) : status;
    update();
  });
  CreateBackButton();
  SetTabOrder({serialBox_, softwareList_, deleteButton_});
  NameControl(serialBox_, kSerialLabel);
  NameControl(softwareList_, kSoftwareListName);

  // Without a medium nothing was filled yet: the box and list stay empty
  // until PrepareView.
}

CCarFileDelView::~CCarFileDelView() { events_->Detach(); }

void CCarFileDelView::PrepareView() {
  serialBox_->clear();
  FillSerialBox();
  shownSerial = selectedSerial;
  data().RefreshInventory(shownSerial);
  FillSoftwareList();
}

void CCarFileDelView::FillSerialBox() {
  const QSignalBlocker quiet(serialBox_);
  const SerialChoice choice = ChooseSerial(data().deviceList, shownSerial);
  selectedSerial = choice.serial;
  if (choice.index < 0) return;
  for (const DeviceInfo& device : data().deviceList) serialBox_->addItem(Utf8(device.serial));
  serialBox_->setCurrentIndex(choice.index);
}

void CCarFileDelView::FillSoftwareList() {
  softwareList_->clear();
  for (const DeletionRow& row : BuildDeletionRows(data().vehicles, data().journal)) {
    AddSoftwareRow(row);
  }
}

void CCarFileDelView::AddSoftwareRow(const DeletionRow& row) {
  if (row.vehicle.empty()) return;
  auto* item = new QTreeWidgetItem(softwareList_);
  item->setText(kVehicleColumn, Utf8(row.vehicle));
  // The version as the card spells it stays in the item's data; the text
  // may carry the mark of a cut install.
  item->setData(kVersionColumn, Qt::UserRole, Utf8(row.version));
  item->setData(kVersionColumn, Qt::UserRole + 1, row.interrupted);
  item->setText(kVersionColumn, row.interrupted
                                    ? Text(kInterruptedVersion).replace("%1", Utf8(row.version))
                                    : Utf8(row.version));
  item->setText(kLanguageColumn, Utf8(row.language));
  for (int column : {kVehicleColumn, kVersionColumn, kLanguageColumn}) {
    item->setToolTip(column, item->text(column));
  }
  // Checkable by the view only (see the click handler).
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  item->setCheckState(kCheckColumn, Qt::Unchecked);
}

std::vector<DeletionRow> CCarFileDelView::Rows() const {
  std::vector<DeletionRow> rows;
  rows.reserve(softwareList_->topLevelItemCount());
  for (int i = 0; i < softwareList_->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = softwareList_->topLevelItem(i);
    rows.push_back({item->text(kVehicleColumn).toStdString(),
                    item->data(kVersionColumn, Qt::UserRole).toString().toStdString(),
                    item->text(kLanguageColumn).toStdString(),
                    item->checkState(kCheckColumn) == Qt::Checked,
                    item->data(kVersionColumn, Qt::UserRole + 1).toBool()});
  }
  return rows;
}

void CCarFileDelView::OnSerialChange() {
  if (serialBox_->currentIndex() < 0) return;
  selectedSerial = serialBox_->currentText().toStdString();
  if (selectedSerial != shownSerial) {
    shownSerial = selectedSerial;
    data().RefreshInventory(shownSerial);
    FillSoftwareList();
  }
  update();
}

void CCarFileDelView::InvertRow(int row) {
  QTreeWidgetItem* item = softwareList_->topLevelItem(row);
  if (item == nullptr) return;
  item->setCheckState(kCheckColumn,
                      item->checkState(kCheckColumn) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

void CCarFileDelView::OnRowClick(const QModelIndex& index) {
  if (index.isValid()) InvertRow(index.row());
}

bool CCarFileDelView::eventFilter(QObject* watched, QEvent* event) {
  // The space bar ticks the current row, as a list with check boxes does.
  if (watched == softwareList_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space) {
    const QModelIndex current = softwareList_->currentIndex();
    if (current.isValid()) InvertRow(current.row());
    return true;
  }
  return CParentView::eventFilter(watched, event);
}

QWidget* CCarFileDelView::FirstFocus() { return softwareList_; }

void CCarFileDelView::SetControlsEnabled(bool enabled) {
  if (!enabled) RememberFocus();
  serialBox_->setEnabled(enabled);
  deleteButton_->setEnabled(enabled);
  softwareList_->setEnabled(enabled);
  if (enabled) RestoreFocus();
}

void CCarFileDelView::OnDelete() {
  const int count = QueueCheckedRows(Rows(), runner_->deleteQueue);
  if (count == 0) return;
  // The card is taken at the click: the entries are that card's.
  runSerial_ = shownSerial;
  runRoot_ = data().GetDeviceRoot(runSerial_);
  const std::optional<dev_t> device = DeletionRunner::DeviceOf(runRoot_);
  runDevice_ = device.value_or(0);
  runCount_ = static_cast<size_t>(count);
  const auto error = [this](const std::string& text) {
    runner_->deleteQueue.Clear();
    ShowMessage(text, "Error", MessageIcon::Error);
  };
  if (!device || runSerial_ != selectedSerial) {
    error(FormatText(Text(kCardChanged).toStdString(), {runSerial_}));
    return;
  }
  if (IsReadOnlyVolume(runRoot_)) {
    error(FormatText(Text(kNothingFromReadOnly).toStdString(),
                     {runSerial_, Text(kReadOnlyCard).toStdString()}));
    return;
  }
  // Queued items stay queued after a Cancel; the next press empties the queue.
  const std::deque<TaskItem> queued = runner_->deleteQueue.Snapshot();
  std::string question =
      FormatText(Text(kDeleteCountQuestion).toStdString(), {std::to_string(count), runSerial_}) +
      "\n" + EntryLines({queued.begin(), queued.end()}) + "\n\n" +
      Text(kCannotBeRestored).toStdString();
  ShowDestructiveQuestion(question, Text(kApplicationTitle).toStdString(),
                          Text(kDeleteCaption).toStdString(), Text(kCancelCaption).toStdString(),
                          [this](MessageAnswer answer) {
                            if (answer == MessageAnswer::Yes) StartDeletion();
                          });
}

void CCarFileDelView::StartDeletion() {
  // The card may have gone or changed while the question was open.
  if (!SameCard()) {
    runner_->deleteQueue.Clear();
    ShowMessage(FormatText(Text(kCardChanged).toStdString(), {runSerial_}), "Error",
                MessageIcon::Error);
    return;
  }
  data().deviceSerial = runSerial_;
  runner_->SetVehiclesPath(DeletionRunner::VehiclesPathFor(runRoot_));
  runner_->BindToCard(runRoot_, runDevice_);
  deleting = runner_->StartDeleteWorker();
  SetControlsEnabled(!deleting);
}

bool CCarFileDelView::SameCard() const {
  return !runSerial_.empty() && shownSerial == runSerial_ && selectedSerial == runSerial_ &&
         data().GetDeviceRoot(runSerial_) == runRoot_ &&
         DeletionRunner::DeviceOf(runRoot_) == runDevice_;
}

std::string CCarFileDelView::EntryLines(const std::vector<TaskItem>& items) const {
  std::string lines;
  for (size_t i = 0; i < items.size() && i < kEntriesNamed; ++i) lines += "\n" + Entry(items[i]);
  if (items.size() > kEntriesNamed) {
    lines += "\n" + FormatText(Text(kAndMore).toStdString(),
                               {std::to_string(items.size() - kEntriesNamed)});
  }
  return lines;
}

bool CCarFileDelView::WorkRunning() const {
  return deleting || runner_->IsRunning() || ejector_->Running();
}

void CCarFileDelView::OnRunEnded(const std::vector<DeleteOutcome>& outcomes) {
  std::vector<std::string> failed;
  const auto name = [](const TaskItem& item) { return Entry(item); };
  for (const DeleteOutcome& outcome : outcomes) {
    if (!outcome.deleted()) {
      failed.push_back(name(outcome.item) + ": " +
                       Text(FailureString(outcome.failure)).toStdString());
    }
  }
  // What the worker never took is still queued.
  TaskItem rest;
  std::vector<TaskItem> notTried;
  while (runner_->deleteQueue.Take(rest)) {
    failed.push_back(name(rest) + ": " + Text(kDeleteNotTried).toStdString());
    notTried.push_back(rest);
  }
  RecordDeleteRun(
      runSerial_, runRoot_, AnsiCodePageOf(data().services().languages.systemLanguage), outcomes,
      notTried, [this](DeleteFailure f) { return Text(FailureString(f)).toStdString(); },
      Text(kDeleteNotTried).toStdString());
  if (failed.empty()) {
    if (quitting || outcomes.empty()) return;
    std::vector<TaskItem> deleted;
    deleted.reserve(outcomes.size());
    for (const DeleteOutcome& outcome : outcomes) deleted.push_back(outcome.item);
    const std::string text =
        FormatText(Text(kDeletedList).toStdString(), {runSerial_}) + EntryLines(deleted);
    ShowEndMessage(text, Text(kApplicationTitle).toStdString(), MessageIcon::None,
                   Text(kEjectButtonString).toStdString(), [this](MessageAnswer answer) {
                     if (answer == MessageAnswer::Eject) ejector_->Start(runSerial_, runRoot_);
                   });
    return;
  }
  const size_t total = std::max(runCount_, outcomes.size());
  const size_t done = total - std::min(total, failed.size());
  std::string text =
      FormatText(Text(kDeleteSummary).toStdString(), {std::to_string(done), std::to_string(total)});
  for (const std::string& line : failed) text += "\n" + line;
  statusText = QString::fromStdString(
      FormatText(Text(kDeleteSummaryStatus).toStdString(),
                 {std::to_string(done), std::to_string(total), std::to_string(total - done)}));
  update();
  if (!quitting) ShowMessage(text, "Error", MessageIcon::Error);
}

void CCarFileDelView::OnDeleteEvent(const DeleteEvent& event) {
  using Kind = DeleteEvent::Kind;
  switch (event.kind) {
    case Kind::kStarted:
      statusText = Text(kDeleting);
      break;
    case Kind::kItemDone:
      // The item that went, as the list names it.
      if (!event.outcomes.empty()) {
        statusText = Utf8(Entry(event.outcomes.back().item)) + Text(kItemDeleted);
      } else {
        statusText = Utf8(runner_->StatusText());
      }
      break;
    case Kind::kFinished:
      statusText = Text(kDeleteFinished);
      deleting = false;
      data().RefreshInventory(shownSerial);
      FillSoftwareList();
      SetControlsEnabled(true);
      OnRunEnded(event.outcomes);
      break;
    case Kind::kFault:
      // Rows and check marks stay as they were, unless something went.
      statusText = Text(kDeleteFailed);
      deleting = false;
      if (std::any_of(event.outcomes.begin(), event.outcomes.end(),
                      [](const DeleteOutcome& o) { return o.deleted(); })) {
        data().RefreshInventory(shownSerial);
        FillSoftwareList();
      }
      SetControlsEnabled(true);
      OnRunEnded(event.outcomes);
      break;
  }
  update();
  // A quit waited for this run (also one stopped by a card change). The
  // worker delivers its end a moment before its thread is done, and needs
  // nothing of this thread to get there. Events already queued behind the
  // one that ends the program change nothing.
  if (!quitting || exitRequested_) return;
  if (event.kind == Kind::kFinished || event.kind == Kind::kFault) {
    runner_->WaitUntilIdle(std::chrono::seconds(5));
  } else if (runner_->IsRunning()) {
    return;
  }
  exitRequested_ = true;
  CloseFrame();
}

void CCarFileDelView::OnDeviceChanged() {
  deleteButton_->setEnabled(false);
  serialBox_->clear();
  data().ScanDevices();
  FillSerialBox();
  QString cardChanged;
  if (selectedSerial != shownSerial) {
    // Said in the status line, so nobody takes the new card's list for the old one's.
    if (!selectedSerial.empty() && !shownSerial.empty()) {
      bool ticked = false;
      for (const DeletionRow& row : Rows()) ticked = ticked || row.checked;
      cardChanged = Text(ticked ? kCardNowTicksCleared : kCardNow)
                        .replace(QStringLiteral("%1"), Utf8(selectedSerial));
    }
    // The medium whose software is shown went away: the worker stops before
    // its next item, and the view is usable again at once.
    if (deleting) runner_->RequestStop();
    deleting = false;
    softwareList_->clear();
    if (!selectedSerial.empty()) {
      data().RefreshInventory(selectedSerial);
      FillSoftwareList();
    }
    shownSerial = selectedSerial;
  }
  if (data().deviceList.empty()) {
    statusText = Text(kNoMedium);
    deleteButton_->hide();
    serialBox_->setEnabled(false);
    softwareList_->setEnabled(false);
  } else {
    deleteButton_->show();
    statusText = cardChanged;
    SetControlsEnabled(!deleting);
  }
  update();
}

void CCarFileDelView::OnClose() {
  if (quitting) return;
  // A deletion under way (or one stopped by a card change and still on its
  // current item) is waited for: its last message ends the process.
  if (runner_->IsRunning()) {
    quitting = true;
    QuitBegun(context());
    statusText = Text(kQuittingAfterDeletion);
    update();
    return;
  }
  CloseFrame();
}

void CCarFileDelView::OnSessionEnd(std::chrono::milliseconds bound) {
  quitting = true;
  runner_->RequestStop();
  // The worker needs nothing of this thread to end its current item.
  runner_->WaitUntilIdle(bound);
}

void CCarFileDelView::OnDraw(QPainter& painter) {
  // The label of the serial box, in the default font and colour.
  painter.drawText(Edges(60, 180, 220, 196), Qt::AlignLeft | Qt::AlignTop, Text(kSerialLabel));
  if (!statusText.isEmpty()) {
    // As wide as the space between the two links.
    const QRect box = Edges(180, 496, 580, 516);
    painter.setPen(kStatusTextColor);
    painter.setFont(statusFont);
    painter.drawText(box, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
                     painter.fontMetrics().elidedText(statusText, Qt::ElideRight, box.width()));
  }
  painter.setPen(Qt::white);
}

void CCarFileDelView::focusInEvent(QFocusEvent* event) {
  CParentView::focusInEvent(event);
  // A press queued while the view was prepared has had its chance to be
  // swallowed by now; later presses must work.
  focusTimer_.start(10, this);
}

void CCarFileDelView::showEvent(QShowEvent* event) {
  CParentView::showEvent(event);
  // The focus arrives only once the frame is the active window; the user may
  // have switched to another program meanwhile, and coming back must not
  // cost a click.
  focusTimer_.start(10, this);
}

void CCarFileDelView::timerEvent(QTimerEvent* event) {
  if (event->timerId() == focusTimer_.timerId()) {
    focusTimer_.stop();
    data().skipNextClick = 0;
  }
  CParentView::timerEvent(event);
}

}  // namespace zantor
