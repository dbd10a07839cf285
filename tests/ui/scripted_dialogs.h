// Dialogs that answer from a script without blocking and record what was asked.
//
//   ScriptedDialogs dialogs;
//   dialogs.answers.push_back(MessageAnswer::Yes);   // the next box answers Yes
//   dialogs.folders.push_back("/tmp/packages");      // the next browse picks it
//   dialogs.saveAs.push_back("/tmp/out.csv");        // the next save dialog picks it
//   ... drive the view ...
//   ASSERT_EQ(dialogs.messages.size(), 1u);
//   EXPECT_EQ(dialogs.messages[0].caption, "Error");
//
// A box with no scripted answer gets its default button (Ok, Yes, Retry, or No
// for YesNoDefaultNo); a browse with no scripted folder is cancelled (empty).
// A box or browse answers before the call that showed it returns, unless
// `holdOpen` is set: then it stays open (isOpen()) until AnswerOpen() gives
// its answer, as a user who takes their time would.
#pragma once

#include <QWidget>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ui/dialogs.h"

namespace zantor::test {

struct AskedMessage {
  QWidget* owner;
  std::string text;
  std::string caption;
  MessageIcon icon;
  MessageButtons buttons;
  MessageAnswer answer;
  std::string ejectCaption;  // OkEject only
  // ShowCardsEndMessage only (recorded as OkEject, ejectCaption the one for
  // every card): the captions of the buttons for one card each.
  std::vector<std::string> cardCaptions{};
  // ShowDestructiveQuestion only (recorded as YesNoDefaultNo): its buttons.
  std::string actionCaption{};
  std::string cancelCaption{};
};

class ScriptedDialogs : public Dialogs {
 public:
  void ShowMessage(QWidget* owner, const std::string& text, const std::string& caption,
                   MessageIcon icon, MessageButtons buttons, AnswerHandler onAnswer) override;
  // Recorded with buttons OkEject; answers Ok unless scripted.
  void ShowEndMessage(QWidget* owner, const std::string& text, const std::string& caption,
                      MessageIcon icon, const std::string& ejectCaption,
                      AnswerHandler onAnswer) override;
  // Answers the next of `folders` (cancelled when none is left).
  void BrowseForFolder(QWidget* owner, const std::string& title, const std::string& startFolder,
                       PathHandler onChosen) override;
  // Recorded with buttons OkEject; a scripted Eject takes the next of
  // ejectCards (none left: every card).
  void ShowCardsEndMessage(QWidget* owner, const std::string& text, const std::string& caption,
                           MessageIcon icon, const std::string& ejectAllCaption,
                           const std::vector<std::string>& ejectOneCaptions,
                           CardsEndHandler onAnswer) override;
  // Answers the next of `saveAs` (cancelled when none is left).
  void SaveFileAs(QWidget* owner, const std::string& title, const std::string& suggested,
                  const std::string& filter, PathHandler onChosen) override;
  // Recorded with buttons YesNoDefaultNo and the two captions.
  void ShowDestructiveQuestion(QWidget* owner, const std::string& text, const std::string& caption,
                               const std::string& actionCaption, const std::string& cancelCaption,
                               AnswerHandler onAnswer) override;

  bool holdOpen = false;
  bool isOpen() const { return static_cast<bool>(open_); }
  // Closes the box held open with its recorded answer.
  void AnswerOpen();

  // Called with each box as it is asked, before it answers (may be empty):
  // a test acts "while the box is open" here.
  std::function<void(const AskedMessage&)> onMessage;
  std::deque<MessageAnswer> answers;
  std::deque<std::string> folders;
  std::deque<int> ejectCards;
  std::deque<std::string> saveAs;
  // The last save dialog: its title, suggested name and filter.
  std::string saveTitle;
  std::string saveSuggested;
  std::string saveFilter;
  std::vector<AskedMessage> messages;
  int browses = 0;
  std::string browseTitle;  // the title of the last browse
  std::string browseStart;  // the folder the last browse opened in

 private:
  // Records the box and runs the hook; the answer.
  MessageAnswer Ask(AskedMessage asked, MessageButtons defaults);
  void Answer(std::function<void()> answer);
  std::function<void()> open_;
};

}  // namespace zantor::test
