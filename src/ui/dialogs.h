// Message boxes and the file dialogs, behind one interface so that GUI tests
// answer them without blocking. Called on the GUI thread only.
//
// A box or dialog with an owner is window-modal and returns at once: its
// answer goes to the handler once it is closed, from the event loop the program
// runs anyway, so no second event loop runs inside a view's code.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

class QMessageBox;
class QWidget;

namespace zantor {

enum class MessageIcon { None, Information, Warning, Question, Error };
// YesNoDefaultNo: Yes and No with No as the default (Enter answers No).
// OkEject: OK (the default) and Eject beside it, after a run that left the
// card ready to be taken out.
enum class MessageButtons {
  Ok,
  OkCancel,
  YesNo,
  YesNoCancel,
  RetryCancel,
  YesNoDefaultNo,
  OkEject
};
// The numbers are those of the classic message box answers; Eject has none.
enum class MessageAnswer { Ok = 1, Cancel = 2, Retry = 4, Yes = 6, No = 7, Eject = 100 };

// The answer to the end message of a run onto several cards: Ok, or Eject
// with the card to eject (its index; kAllCards: every card).
struct CardsEndAnswer {
  static constexpr int kAllCards = -1;
  MessageAnswer answer = MessageAnswer::Ok;
  int card = kAllCards;
};

// Get a box's answer, once (may be empty: the answer does not matter).
using AnswerHandler = std::function<void(MessageAnswer)>;
using CardsEndHandler = std::function<void(CardsEndAnswer)>;
// Gets the chosen path, or empty when the dialog was cancelled.
using PathHandler = std::function<void(const std::string& path)>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // Message box owned by `owner`. Texts are UTF-8. Closing the box without a
  // button gives Cancel, or No for Yes/No. Without an owner (the program's
  // start, before its frame and its event loop exist) the box is waited for.
  virtual void ShowMessage(QWidget* owner, const std::string& text, const std::string& caption,
                           MessageIcon icon, MessageButtons buttons = MessageButtons::Ok,
                           AnswerHandler onAnswer = {}) = 0;

  // The end of a run: OK and a button `ejectCaption` (the module's "Eject")
  // that answers Eject. Closing the box answers Ok.
  virtual void ShowEndMessage(QWidget* owner, const std::string& text, const std::string& caption,
                              MessageIcon icon, const std::string& ejectCaption,
                              AnswerHandler onAnswer = {}) = 0;

  // The end of a run onto several cards: OK (the default, also on Escape),
  // a button `ejectAllCaption` that ejects every card, and one button per
  // caption of `ejectOneCaptions` that ejects that card alone. Base: the
  // end message, whose Eject ejects every card.
  virtual void ShowCardsEndMessage(QWidget* owner, const std::string& text,
                                   const std::string& caption, MessageIcon icon,
                                   const std::string& ejectAllCaption,
                                   const std::vector<std::string>& ejectOneCaptions,
                                   CardsEndHandler onAnswer = {}) {
    (void)ejectOneCaptions;
    ShowEndMessage(owner, text, caption, icon, ejectAllCaption,
                   [onAnswer = std::move(onAnswer)](MessageAnswer answer) {
                     if (onAnswer) onAnswer(CardsEndAnswer{answer});
                   });
  }

  // A question whose Yes cannot be undone: buttons `actionCaption` (answers
  // Yes) and `cancelCaption` (answers No, the default, also on Escape or
  // closing the box). Base: a Yes/No box with No as the default.
  virtual void ShowDestructiveQuestion(QWidget* owner, const std::string& text,
                                       const std::string& caption, const std::string& actionCaption,
                                       const std::string& cancelCaption,
                                       AnswerHandler onAnswer = {}) {
    (void)actionCaption;
    (void)cancelCaption;
    ShowMessage(owner, text, caption, MessageIcon::Question, MessageButtons::YesNoDefaultNo,
                std::move(onAnswer));
  }

  // The folder browser titled `title` ("Open:" in the module's language),
  // folders only, opening in `startFolder` (empty: the working folder),
  // window-modal like the boxes. `onChosen` gets the chosen folder's path
  // (UTF-8, no trailing "/"), or empty when the user cancelled.
  virtual void BrowseForFolder(QWidget* owner, const std::string& title,
                               const std::string& startFolder, PathHandler onChosen) = 0;

  // The save dialog titled `title`, starting at `suggested` (a file name or
  // path), showing files of `filter` ("CSV files (*.csv)"), window-modal like
  // the boxes. `onChosen` gets the chosen path (UTF-8), or empty when the user
  // cancelled. Base: cancelled.
  virtual void SaveFileAs(QWidget* owner, const std::string& title, const std::string& suggested,
                          const std::string& filter, PathHandler onChosen) {
    (void)owner;
    (void)title;
    (void)suggested;
    (void)filter;
    const PathHandler cancelled = std::move(onChosen);
    if (cancelled) cancelled({});
  }
};

// Widens `box` so that the window manager does not cut its title (the
// program's name when the caption is empty). Every box of QtDialogs gets it.
void KeepTitleWhole(QMessageBox& box);

// The program's dialogs: QMessageBox and QFileDialog.
class QtDialogs : public Dialogs {
 public:
  void ShowMessage(QWidget* owner, const std::string& text, const std::string& caption,
                   MessageIcon icon, MessageButtons buttons, AnswerHandler onAnswer) override;
  void ShowEndMessage(QWidget* owner, const std::string& text, const std::string& caption,
                      MessageIcon icon, const std::string& ejectCaption,
                      AnswerHandler onAnswer) override;
  void ShowDestructiveQuestion(QWidget* owner, const std::string& text, const std::string& caption,
                               const std::string& actionCaption, const std::string& cancelCaption,
                               AnswerHandler onAnswer) override;
  void ShowCardsEndMessage(QWidget* owner, const std::string& text, const std::string& caption,
                           MessageIcon icon, const std::string& ejectAllCaption,
                           const std::vector<std::string>& ejectOneCaptions,
                           CardsEndHandler onAnswer) override;
  void BrowseForFolder(QWidget* owner, const std::string& title, const std::string& startFolder,
                       PathHandler onChosen) override;
  void SaveFileAs(QWidget* owner, const std::string& title, const std::string& suggested,
                  const std::string& filter, PathHandler onChosen) override;
};

}  // namespace zantor
