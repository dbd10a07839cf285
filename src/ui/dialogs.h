// Message boxes and the folder browser, behind one interface so that GUI tests
// answer them without blocking. Called on the GUI thread only.
#pragma once

#include <string>

class QWidget;

namespace zantor {

enum class MessageIcon { None, Information, Warning, Question, Error };
// YesNoDefaultNo: Yes and No with No as the default (Enter answers No).
enum class MessageButtons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel, YesNoDefaultNo };
// The numbers are those of the classic message box answers.
enum class MessageAnswer { Ok = 1, Cancel = 2, Retry = 4, Yes = 6, No = 7 };

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // Modal message box owned by `owner` (null: no owner). Texts are UTF-8.
  // Closing the box without a button gives Cancel, or No for Yes/No.
  virtual MessageAnswer ShowMessage(QWidget* owner, const std::string& text,
                                    const std::string& caption, MessageIcon icon,
                                    MessageButtons buttons = MessageButtons::Ok) = 0;

  // The folder browser titled "Open:", folders only. The chosen folder's path
  // (UTF-8, no trailing "/"), or empty when the user cancelled.
  virtual std::string BrowseForFolder(QWidget* owner) = 0;
};

// The program's dialogs: QMessageBox and QFileDialog.
class QtDialogs : public Dialogs {
 public:
  MessageAnswer ShowMessage(QWidget* owner, const std::string& text, const std::string& caption,
                            MessageIcon icon, MessageButtons buttons) override;
  std::string BrowseForFolder(QWidget* owner) override;
};

}  // namespace zantor
