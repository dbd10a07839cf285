#include "ui/check_type_view.h"

#include <QLabel>
#include <QPainter>

#include "core/global_data.h"
#include "core/medium_journal.h"
#include "install/eject_message.h"
#include "ui/bitmap_button.h"
#include "ui/card_ejector.h"
#include "ui/dialogs.h"
#include "ui/local_update_view.h"
#include "ui/main_frame.h"
#include "ui/splash_window.h"

namespace zantor {

namespace {

constexpr unsigned kChooseFunction = 167;
constexpr unsigned kNoMedium = 170;
constexpr unsigned kKeepConnected = 223;
constexpr unsigned kFunctionsHelp = 224;
constexpr unsigned kApplicationTitle = 129;
constexpr unsigned kInterruptedInstalls = 1201;
constexpr unsigned kInstallAgain = 1202;
constexpr unsigned kUnreadableJournal = 1203;
constexpr unsigned kDamagedRecord = 1204;
constexpr unsigned kNoBitmap = 0;
constexpr unsigned kHistoryCaption = 2040;
constexpr unsigned kNoCardStepFirst = 1641;  // 1641..1643: put it in, mounted, Velmora/cfg.ini

// Joins name, version and language with single spaces and skips empty parts, so that no double
// space appears: "Radio", "2.1" and "EN" give "Radio 2.1 EN", and without a version "Radio EN".
std::string Describe(const JournalEntry& entry) {
  std::string text = entry.name;
  for (const std::string* part : {&entry.version, &entry.language}) {
    if (!part->empty()) text += " " + *part;
  }
  return text;
}

// A journal line as it can be shown: tabs as spaces, other control bytes
// and bytes that are no UTF-8 as "?".
std::string Printable(const std::string& line) {
  const QString text = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
  QString shown;
  for (const QChar c : text) {
    if (c == u'\t') {
      shown += u' ';
    } else if (c.category() == QChar::Other_Control || c == QChar::ReplacementCharacter) {
      shown += u'?';
    } else {
      shown += c;
    }
  }
  return shown.toStdString();
}

}  // namespace

CCheckTypeView::CCheckTypeView(ViewContext& context, CMainFrame& frame, FunctionViews views)
    : CParentView(context, kCheckTypeViewId, &frame), frame_(frame), views_(std::move(views)) {
  onlineButton_ =
      CreateBitmapButton(kOnlineButtonId, 142, 168, QRect(100, 220, 179, 40), buttonFont);
  localButton_ = CreateBitmapButton(kLocalButtonId, 144, 169, QRect(300, 220, 176, 40), buttonFont);
  deleteButton_ =
      CreateBitmapButton(kDeleteButtonId, 143, 206, QRect(500, 220, 176, 40), buttonFont);

  // Beside Exit: taking the card out is the other way to leave.
  ejectButton_ = CreateBitmapButton(kChooserEjectButtonId, kNoBitmap, kEjectButtonString,
                                    QRect(381, 435, 130, 40), smallFont);
  ejector_ = new CardEjector(*this, [this](const QString& status) {
    ejectStatus_ = status;
    update();
  });
  connect(ejectButton_, &QAbstractButton::clicked, this, [this] { EjectClicked(); });
  // Left of Eject, in the row of the frame's own buttons: the function
  // buttons keep their places.
  historyButton_ = CreateBitmapButton(kHistoryButtonId, kNoBitmap, kHistoryCaption,
                                      QRect(241, 435, 130, 40), smallFont);
  connect(historyButton_, &QAbstractButton::clicked, this, [this] {
    if (views_.history) historyView = SwitchToView(views_.history, SwitchKind::Prepared);
  });
  SetTabOrder({onlineButton_, localButton_, deleteButton_, historyButton_, ejectButton_});

  noCardSteps_ = new QLabel(this);
  noCardSteps_->setObjectName(QString::number(kNoCardStepsId));
  QString steps;
  for (unsigned i = 0; i < 3; ++i) {
    if (i != 0) steps += u'\n';
    steps += QString::number(i + 1) + QStringLiteral(". ") + Text(kNoCardStepFirst + i);
  }
  noCardSteps_->setText(steps);
  noCardSteps_->setWordWrap(true);
  noCardSteps_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  noCardSteps_->setGeometry(150, 250, 500, 100);
  noCardSteps_->setAccessibleName(Text(kNoMedium));
  frame.SetBackHandler([this](CParentView* from) { ReturnFrom(from); });
  frame.SetFolderHandler([this](const QString& folder) { return OpenLocalOn(folder); });

  connect(onlineButton_, &QAbstractButton::clicked, this, [this] {
    if (views_.online) onlineView = SwitchToView(views_.online, SwitchKind::Prepared);
  });
  connect(localButton_, &QAbstractButton::clicked, this, [this] {
    if (views_.local) localView = SwitchToView(views_.local, SwitchKind::Direct);
  });
  connect(deleteButton_, &QAbstractButton::clicked, this, [this] {
    if (views_.deletion) deleteView = SwitchToView(views_.deletion, SwitchKind::Prepared);
  });

  ApplyDeviceState();
}

bool CCheckTypeView::OpenLocalOn(const QString& folder) {
  if (frame_.GetActiveView() == this && !ejector_->Running() && views_.local) {
    localView = SwitchToView(views_.local, SwitchKind::Direct);
  }
  auto* local = qobject_cast<CLocalUpdateView*>(localView);
  return local != nullptr && frame_.GetActiveView() == local && local->OpenFolder(folder);
}

void CCheckTypeView::showEvent(QShowEvent* event) {
  CParentView::showEvent(event);
  // The frame would give its first control, Exit, the focus: the view takes
  // it, and FirstFocus passes it on.
  QWidget* focused = window()->focusWidget();
  if (focused == nullptr || focused == closeButton) setFocus();
}

QWidget* CCheckTypeView::FirstFocus() {
  return onlineButton_->isVisible() ? onlineButton_ : nullptr;
}

void CCheckTypeView::ApplyDeviceState() {
  const bool present = !data().deviceList.empty();
  // Hiding a focused button would hand the focus to Exit; showing the
  // buttons puts it on the first unless the user already chose one.
  QWidget* focused = focusWidget();
  const bool onFunction = focused == onlineButton_ || focused == localButton_ ||
                          focused == deleteButton_ || focused == ejectButton_;
  if (present) {
    statusText.clear();
    data().deviceSerial = data().deviceList.front().serial;
  } else {
    statusText = Text(kNoMedium);
  }
  for (CBitmapButton* button : {onlineButton_, localButton_, deleteButton_, ejectButton_}) {
    button->setVisible(present);
  }
  noCardSteps_->setVisible(!present);
  EnableFunctions(!ejector_->Running());
  if (present && !onFunction) {
    onlineButton_->setFocus();
  } else if (!present && (onFunction || focused == nullptr)) {
    setFocus();
  }
  // What the last eject said is about a card that has gone or stayed.
  if (!ejector_->Running()) ejectStatus_.clear();
  // After the window is up (at start-up the chooser is still being built).
  if (present)
    QMetaObject::invokeMethod(
        this, [this] { TellInterruptedInstalls(); }, Qt::QueuedConnection);
}

void CCheckTypeView::TellInterruptedInstalls() {
  // A box per medium; the list may change while one is open.
  const std::vector<DeviceInfo> media = data().deviceList;
  for (const DeviceInfo& medium : media) {
    const std::string key = medium.root + '\n' + medium.serial;
    if (toldMedia_.count(key) != 0) continue;
    const Journal journal = ReadJournal(medium.root);
    std::string text;
    if (journal.state == JournalState::kUnreadable) {
      text = Text(kUnreadableJournal).toStdString() + "\n\n" + journal.error;
    } else if (!journal.entries.empty() || !journal.damaged.empty()) {
      if (!journal.entries.empty()) {
        text = Text(kInterruptedInstalls).toStdString() + "\n";
        for (const JournalEntry& entry : journal.entries) text += "\n" + Describe(entry);
        text += "\n\n" + Text(kInstallAgain).toStdString();
      }
      // What a damaged line named is unknown: it is shown as it stands.
      if (!journal.damaged.empty()) {
        if (!text.empty()) text += "\n\n";
        text += Text(kDamagedRecord).toStdString() + "\n";
        for (const DamagedJournalLine& line : journal.damaged) text += "\n" + Printable(line.line);
      }
    } else {
      continue;
    }
    toldMedia_.insert(key);
    // One box after the other, as each is answered.
    Deliver([this, text] {
      ShowMessage(text, Text(kApplicationTitle).toStdString(), MessageIcon::Warning);
    });
  }
}

// Works on the current serial and finds its mount point in the device data. Without a serial or a
// root, for instance when the card has just gone, nothing is disabled and no eject starts.
void CCheckTypeView::EjectClicked() {
  const std::string serial = data().deviceSerial;
  const std::string root = data().GetDeviceRoot(serial);
  if (serial.empty() || root.empty()) return;
  // Nothing may start on a card that is being unmounted. Disabling the
  // focused button would hand the focus to Exit, so the view keeps it.
  const QWidget* focused = focusWidget();
  const bool onFunction = focused == onlineButton_ || focused == localButton_ ||
                          focused == deleteButton_ || focused == ejectButton_;
  EnableFunctions(false);
  // Set after: with the functions off, the view keeps the focus itself.
  if (onFunction) setFocus();
  // Runs after success and failure alike, once the outcome box is closed. The focus goes back to
  // the first button only if it came from a button, the view still holds it and the buttons are
  // still shown.
  ejector_->Start(serial, root, [this, onFunction](const EjectResult&) {
    EnableFunctions(true);
    if (onFunction && hasFocus() && onlineButton_->isVisible()) onlineButton_->setFocus();
  });
}

void CCheckTypeView::EnableFunctions(bool enabled) {
  for (CBitmapButton* button : {onlineButton_, localButton_, deleteButton_, ejectButton_}) {
    button->setEnabled(enabled);
  }
}

// The scan comes first because ApplyDeviceState reads only the stored list.
void CCheckTypeView::OnDeviceChanged() {
  data().ScanDevices();
  ApplyDeviceState();
  update();
}

void CCheckTypeView::OnDraw(QPainter& painter) {
  painter.setPen(Qt::black);
  // This QRect constructor takes both corners as inside, hence the subtracted point: (30, 360) to
  // (630, 380) becomes 600 wide and 20 high.
  painter.drawText(QRect(QPoint(30, 360), QPoint(630, 380) - QPoint(1, 1)),
                   Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, Text(kKeepConnected));
  painter.drawText(QRect(QPoint(40, 380), QPoint(640, 420) - QPoint(1, 1)),
                   Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, Text(kFunctionsHelp));
  // One line is drawn at most: the red notice about a missing medium wins over the eject status,
  // and the prompt to choose a function shows when both are empty.
  if (!statusText.isEmpty()) {
    const QRect box(QPoint(200, 220), QPoint(600, 240) - QPoint(1, 1));
    painter.setPen(QColor(255, 0, 0));
    painter.drawText(box, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
                     painter.fontMetrics().elidedText(statusText, Qt::ElideRight, box.width()));
  } else if (!ejectStatus_.isEmpty()) {
    const QRect box(QPoint(100, 180), QPoint(676, 200) - QPoint(1, 1));
    painter.drawText(box, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                     painter.fontMetrics().elidedText(ejectStatus_, Qt::ElideRight, box.width()));
  } else {
    painter.drawText(QRect(QPoint(100, 180), QPoint(250, 200) - QPoint(1, 1)),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, Text(kChooseFunction));
  }
  painter.setPen(Qt::white);
}

void CCheckTypeView::ReturnFrom(CParentView* from) {
  if (from == nullptr) return;
  from->hide();
  from->setEnabled(false);
  for (CParentView** view : {&onlineView, &localView, &deleteView, &historyView}) {
    if (*view == from) *view = nullptr;
  }
  from->deleteLater();
  // A press swallowed from now on would be one made on the chooser.
  data().skipNextClick = 0;
  closeButton->show();
  setEnabled(true);
  frame_.SetActiveView(this);
  show();
  // The cards may have changed while the function view was shown.
  OnDeviceChanged();
  QWidget* first = FirstFocus();
  if (first != nullptr) {
    first->setFocus();
  } else {
    setFocus();
  }
}

// The chooser is hidden, not deleted, and the new view is made active before it is shown. If the
// factory returns null, the chooser stays in use as it was; the prepared way has to undo its own
// changes for that.
CParentView* CCheckTypeView::SwitchToView(const ViewFactory& create, SwitchKind kind) {
  if (kind == SwitchKind::Direct) {
    CParentView* view = create(context(), &frame_);
    if (view == nullptr) return nullptr;
    frame_.SetActiveView(view);
    view->show();
    view->setFocus();
    hide();
    return view;
  }

  // Exit and the chooser are shut off before the new view is built, so no second choice can be
  // made while it is being created and prepared.
  closeButton->hide();
  setEnabled(false);
  CParentView* view = create(context(), &frame_);
  if (view == nullptr) {
    closeButton->show();
    setEnabled(true);
    return nullptr;
  }
  view->setEnabled(false);
  view->hide();
  data().skipNextClick = 1;

  {
    // The inner block ends the splash window's life as soon as PrepareView returns, before the
    // chooser is hidden and the new view appears.
    CSplashWindow splash(data(), &frame_);
    splash.ShowNow();
    view->PrepareView();
  }

  hide();
  frame_.SetActiveView(view);
  view->show();
  view->setEnabled(true);
  view->setFocus();
  return view;
}

}  // namespace zantor
