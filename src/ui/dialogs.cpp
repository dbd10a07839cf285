#include "ui/dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <memory>

namespace zantor {

namespace {

QMessageBox::Icon ToQt(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::Information:
      return QMessageBox::Information;
    case MessageIcon::Warning:
      return QMessageBox::Warning;
    case MessageIcon::Question:
      return QMessageBox::Question;
    case MessageIcon::Error:
      return QMessageBox::Critical;
    case MessageIcon::None:
      break;
  }
  return QMessageBox::NoIcon;
}

QMessageBox::StandardButtons ToQt(MessageButtons buttons) {
  switch (buttons) {
    case MessageButtons::OkCancel:
      return QMessageBox::Ok | QMessageBox::Cancel;
    case MessageButtons::YesNo:
    case MessageButtons::YesNoDefaultNo:
      return QMessageBox::Yes | QMessageBox::No;
    case MessageButtons::YesNoCancel:
      return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    case MessageButtons::RetryCancel:
      return QMessageBox::Retry | QMessageBox::Cancel;
    // OkEject gets a plain OK here, because Qt has no standard Eject button; a box that really
    // offers Eject comes from ShowEndMessage.
    case MessageButtons::Ok:
    case MessageButtons::OkEject:
      break;
  }
  return QMessageBox::Ok;
}

// Needs the requested button set as well as the reply, because a box closed without a known button
// has to answer something its caller expects: No for a yes/no question, Ok where OK was the only
// choice, otherwise Cancel.
MessageAnswer FromQt(int button, MessageButtons buttons) {
  switch (button) {
    case QMessageBox::Ok:
      return MessageAnswer::Ok;
    case QMessageBox::Yes:
      return MessageAnswer::Yes;
    case QMessageBox::No:
      return MessageAnswer::No;
    case QMessageBox::Retry:
      return MessageAnswer::Retry;
    case QMessageBox::Cancel:
      return MessageAnswer::Cancel;
    default:
      break;
  }
  // Closed by the window manager or Escape without a cancel button.
  if (buttons == MessageButtons::YesNo || buttons == MessageButtons::YesNoDefaultNo) {
    return MessageAnswer::No;
  }
  if (buttons == MessageButtons::Ok || buttons == MessageButtons::OkEject) return MessageAnswer::Ok;
  return MessageAnswer::Cancel;
}

// As a box: open() returns at once, and the chosen path comes once the
// dialog is closed.
void OpenFileDialog(QFileDialog* dialog, PathHandler onChosen) {
  QObject::connect(dialog, &QFileDialog::finished, dialog,
                   [dialog, onChosen = std::move(onChosen)](int result) {
                     std::string path;
                     if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) {
                       path = dialog->selectedFiles().constFirst().toStdString();
                     }
                     if (onChosen) onChosen(path);
                   });
  dialog->open();
}

}  // namespace

// A short text makes a narrow box, and the window manager then cuts its
// title ("Updat…antor"). The box is kept wide enough for the title in a
// title bar's (often bold, larger) font, with room for the window manager's
// icon and buttons.
void KeepTitleWhole(QMessageBox& box) {
  QString title = box.windowTitle();
  if (title.isEmpty()) title = QApplication::applicationDisplayName();
  if (title.isEmpty()) return;
  QFont font = box.font();
  font.setBold(true);
  if (font.pointSizeF() > 0) {
    font.setPointSizeF(font.pointSizeF() * 1.2);
  } else if (font.pixelSize() > 0) {
    font.setPixelSize(font.pixelSize() * 6 / 5);
  }
  constexpr int kTitleBarRoom = 160;
  const int wanted = QFontMetrics(font).horizontalAdvance(title) + kTitleBarRoom;
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  if (grid == nullptr) return;
  grid->addItem(new QSpacerItem(wanted, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                grid->rowCount(), 0, 1, grid->columnCount());
}

namespace {

// Hands the box its answer once it is closed. An owned box is window-modal
// and shown by open(), so the caller's code has returned before the answer
// comes; one without an owner (the start, no frame yet) is waited for.
void Present(QMessageBox* box, QWidget* owner, std::function<MessageAnswer(int)> answerOf,
             AnswerHandler onAnswer) {
  if (owner == nullptr) {
    const int result = box->exec();
    const MessageAnswer answer = answerOf(result);
    delete box;
    if (onAnswer) onAnswer(answer);
    return;
  }
  box->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(box, &QMessageBox::finished, box,
                   [answerOf = std::move(answerOf), onAnswer = std::move(onAnswer)](int result) {
                     if (onAnswer) onAnswer(answerOf(result));
                   });
  box->open();
}

}  // namespace

void QtDialogs::ShowMessage(QWidget* owner, const std::string& text, const std::string& caption,
                            MessageIcon icon, MessageButtons buttons, AnswerHandler onAnswer) {
  auto* box = new QMessageBox(ToQt(icon), QString::fromStdString(caption),
                              QString::fromStdString(text), ToQt(buttons), owner);
  // Texts carry names from media and package files: never markup.
  box->setTextFormat(Qt::PlainText);
  if (buttons == MessageButtons::YesNoDefaultNo) box->setDefaultButton(QMessageBox::No);
  KeepTitleWhole(*box);
  Present(
      box, owner, [buttons](int result) { return FromQt(result, buttons); }, std::move(onAnswer));
}

void QtDialogs::ShowEndMessage(QWidget* owner, const std::string& text, const std::string& caption,
                               MessageIcon icon, const std::string& ejectCaption,
                               AnswerHandler onAnswer) {
  auto* box = new QMessageBox(ToQt(icon), QString::fromStdString(caption),
                              QString::fromStdString(text), QMessageBox::Ok, owner);
  box->setTextFormat(Qt::PlainText);
  QPushButton* eject =
      box->addButton(QString::fromStdString(ejectCaption), QMessageBox::ActionRole);
  box->setDefaultButton(QMessageBox::Ok);
  box->setEscapeButton(QMessageBox::Ok);
  KeepTitleWhole(*box);
  Present(
      box, owner,
      [box, eject](int) {
        return box->clickedButton() == eject ? MessageAnswer::Eject : MessageAnswer::Ok;
      },
      std::move(onAnswer));
}

void QtDialogs::ShowCardsEndMessage(QWidget* owner, const std::string& text,
                                    const std::string& caption, MessageIcon icon,
                                    const std::string& ejectAllCaption,
                                    const std::vector<std::string>& ejectOneCaptions,
                                    CardsEndHandler onAnswer) {
  auto* box = new QMessageBox(ToQt(icon), QString::fromStdString(caption),
                              QString::fromStdString(text), QMessageBox::Ok, owner);
  box->setTextFormat(Qt::PlainText);
  QPushButton* all =
      box->addButton(QString::fromStdString(ejectAllCaption), QMessageBox::ActionRole);
  std::vector<QPushButton*> one;
  one.reserve(ejectOneCaptions.size());
  for (const std::string& card : ejectOneCaptions) {
    one.push_back(box->addButton(QString::fromStdString(card), QMessageBox::ActionRole));
  }
  box->setDefaultButton(QMessageBox::Ok);
  box->setEscapeButton(QMessageBox::Ok);
  KeepTitleWhole(*box);
  // The card chosen rides on the answer: Eject with the card's index kept apart.
  auto chosen = std::make_shared<CardsEndAnswer>();
  Present(
      box, owner,
      [box, all, one, chosen](int) {
        const QAbstractButton* clicked = box->clickedButton();
        *chosen = {};
        if (clicked == all) *chosen = {MessageAnswer::Eject, CardsEndAnswer::kAllCards};
        for (size_t i = 0; i < one.size(); ++i) {
          if (clicked == one[i]) *chosen = {MessageAnswer::Eject, static_cast<int>(i)};
        }
        return chosen->answer;
      },
      [chosen, onAnswer = std::move(onAnswer)](MessageAnswer) {
        if (onAnswer) onAnswer(*chosen);
      });
}

void QtDialogs::ShowDestructiveQuestion(QWidget* owner, const std::string& text,
                                        const std::string& caption,
                                        const std::string& actionCaption,
                                        const std::string& cancelCaption, AnswerHandler onAnswer) {
  auto* box = new QMessageBox(QMessageBox::Question, QString::fromStdString(caption),
                              QString::fromStdString(text), QMessageBox::NoButton, owner);
  box->setTextFormat(Qt::PlainText);
  QPushButton* action =
      box->addButton(QString::fromStdString(actionCaption), QMessageBox::DestructiveRole);
  QPushButton* cancel =
      box->addButton(QString::fromStdString(cancelCaption), QMessageBox::RejectRole);
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  Present(
      box, owner,
      [box, action](int) {
        return box->clickedButton() == action ? MessageAnswer::Yes : MessageAnswer::No;
      },
      std::move(onAnswer));
}

void QtDialogs::BrowseForFolder(QWidget* owner, const std::string& title,
                                const std::string& startFolder, PathHandler onChosen) {
  auto* dialog =
      new QFileDialog(owner, QString::fromStdString(title), QString::fromStdString(startFolder));
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  OpenFileDialog(dialog, std::move(onChosen));
}

void QtDialogs::SaveFileAs(QWidget* owner, const std::string& title, const std::string& suggested,
                           const std::string& filter, PathHandler onChosen) {
  auto* dialog = new QFileDialog(owner, QString::fromStdString(title),
                                 QString::fromStdString(suggested), QString::fromStdString(filter));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  OpenFileDialog(dialog, std::move(onChosen));
}

}  // namespace zantor
