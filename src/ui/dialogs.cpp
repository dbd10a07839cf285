#include "ui/dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>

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
    case MessageButtons::Ok:
    case MessageButtons::OkEject:
      break;
  }
  return QMessageBox::Ok;
}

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

MessageAnswer QtDialogs::ShowMessage(QWidget* owner, const std::string& text,
                                     const std::string& caption, MessageIcon icon,
                                     MessageButtons buttons) {
  QMessageBox box(ToQt(icon), QString::fromStdString(caption), QString::fromStdString(text),
                  ToQt(buttons), owner);
  // Texts carry names from media and package files: never markup.
  box.setTextFormat(Qt::PlainText);
  if (buttons == MessageButtons::YesNoDefaultNo) box.setDefaultButton(QMessageBox::No);
  KeepTitleWhole(box);
  return FromQt(box.exec(), buttons);
}

MessageAnswer QtDialogs::ShowEndMessage(QWidget* owner, const std::string& text,
                                        const std::string& caption, MessageIcon icon,
                                        const std::string& ejectCaption) {
  QMessageBox box(ToQt(icon), QString::fromStdString(caption), QString::fromStdString(text),
                  QMessageBox::Ok, owner);
  box.setTextFormat(Qt::PlainText);
  QPushButton* eject = box.addButton(QString::fromStdString(ejectCaption), QMessageBox::ActionRole);
  box.setDefaultButton(QMessageBox::Ok);
  box.setEscapeButton(QMessageBox::Ok);
  KeepTitleWhole(box);
  box.exec();
  return box.clickedButton() == eject ? MessageAnswer::Eject : MessageAnswer::Ok;
}

CardsEndAnswer QtDialogs::ShowCardsEndMessage(QWidget* owner, const std::string& text,
                                              const std::string& caption, MessageIcon icon,
                                              const std::string& ejectAllCaption,
                                              const std::vector<std::string>& ejectOneCaptions) {
  QMessageBox box(ToQt(icon), QString::fromStdString(caption), QString::fromStdString(text),
                  QMessageBox::Ok, owner);
  box.setTextFormat(Qt::PlainText);
  QPushButton* all =
      box.addButton(QString::fromStdString(ejectAllCaption), QMessageBox::ActionRole);
  std::vector<QPushButton*> one;
  for (const std::string& card : ejectOneCaptions) {
    one.push_back(box.addButton(QString::fromStdString(card), QMessageBox::ActionRole));
  }
  box.setDefaultButton(QMessageBox::Ok);
  box.setEscapeButton(QMessageBox::Ok);
  KeepTitleWhole(box);
  box.exec();
  const QAbstractButton* clicked = box.clickedButton();
  if (clicked == all) return {MessageAnswer::Eject, CardsEndAnswer::kAllCards};
  for (size_t i = 0; i < one.size(); ++i) {
    if (clicked == one[i]) return {MessageAnswer::Eject, static_cast<int>(i)};
  }
  return {};
}

MessageAnswer QtDialogs::ShowDestructiveQuestion(QWidget* owner, const std::string& text,
                                                 const std::string& caption,
                                                 const std::string& actionCaption,
                                                 const std::string& cancelCaption) {
  QMessageBox box(QMessageBox::Question, QString::fromStdString(caption),
                  QString::fromStdString(text), QMessageBox::NoButton, owner);
  box.setTextFormat(Qt::PlainText);
  QPushButton* action =
      box.addButton(QString::fromStdString(actionCaption), QMessageBox::DestructiveRole);
  QPushButton* cancel =
      box.addButton(QString::fromStdString(cancelCaption), QMessageBox::RejectRole);
  box.setDefaultButton(cancel);
  box.setEscapeButton(cancel);
  box.exec();
  return box.clickedButton() == action ? MessageAnswer::Yes : MessageAnswer::No;
}

std::string QtDialogs::BrowseForFolder(QWidget* owner, const std::string& title,
                                       const std::string& startFolder) {
  QString folder = QFileDialog::getExistingDirectory(
      owner, QString::fromStdString(title), QString::fromStdString(startFolder),
      QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
  return folder.toStdString();
}

std::string QtDialogs::SaveFileAs(QWidget* owner, const std::string& title,
                                  const std::string& suggested, const std::string& filter) {
  return QFileDialog::getSaveFileName(owner, QString::fromStdString(title),
                                      QString::fromStdString(suggested),
                                      QString::fromStdString(filter))
      .toStdString();
}

}  // namespace zantor
