#include "scripted_dialogs.h"

namespace zantor::test {

namespace {

MessageAnswer FirstButton(MessageButtons buttons) {
  switch (buttons) {
    case MessageButtons::YesNo:
    case MessageButtons::YesNoCancel:
      return MessageAnswer::Yes;
    case MessageButtons::YesNoDefaultNo:
      return MessageAnswer::No;
    case MessageButtons::RetryCancel:
      return MessageAnswer::Retry;
    case MessageButtons::Ok:
    case MessageButtons::OkCancel:
    case MessageButtons::OkEject:
      break;
  }
  return MessageAnswer::Ok;
}

}  // namespace

MessageAnswer ScriptedDialogs::Ask(AskedMessage asked, MessageButtons defaults) {
  asked.answer = FirstButton(defaults);
  if (!answers.empty()) {
    asked.answer = answers.front();
    answers.pop_front();
  }
  messages.push_back(asked);
  // The hook may ask further boxes: it works on a copy.
  if (onMessage) onMessage(asked);
  return asked.answer;
}

void ScriptedDialogs::Answer(std::function<void()> answer) {
  if (holdOpen) {
    open_ = std::move(answer);
    return;
  }
  answer();
}

void ScriptedDialogs::AnswerOpen() {
  if (!open_) return;
  const std::function<void()> answer = std::move(open_);
  open_ = nullptr;
  answer();
}

void ScriptedDialogs::ShowMessage(QWidget* owner, const std::string& text,
                                  const std::string& caption, MessageIcon icon,
                                  MessageButtons buttons, AnswerHandler onAnswer) {
  const MessageAnswer answer =
      Ask(AskedMessage{owner, text, caption, icon, buttons, MessageAnswer::Ok, {}}, buttons);
  Answer([onAnswer = std::move(onAnswer), answer] {
    if (onAnswer) onAnswer(answer);
  });
}

void ScriptedDialogs::ShowEndMessage(QWidget* owner, const std::string& text,
                                     const std::string& caption, MessageIcon icon,
                                     const std::string& ejectCaption, AnswerHandler onAnswer) {
  const MessageAnswer answer = Ask(AskedMessage{owner, text, caption, icon, MessageButtons::OkEject,
                                                MessageAnswer::Ok, ejectCaption},
                                   MessageButtons::OkEject);
  Answer([onAnswer = std::move(onAnswer), answer] {
    if (onAnswer) onAnswer(answer);
  });
}

void ScriptedDialogs::ShowCardsEndMessage(QWidget* owner, const std::string& text,
                                          const std::string& caption, MessageIcon icon,
                                          const std::string& ejectAllCaption,
                                          const std::vector<std::string>& ejectOneCaptions,
                                          CardsEndHandler onAnswer) {
  AskedMessage asked{
      owner, text, caption, icon, MessageButtons::OkEject, MessageAnswer::Ok, ejectAllCaption};
  asked.cardCaptions = ejectOneCaptions;
  CardsEndAnswer chosen;
  if (Ask(asked, MessageButtons::OkEject) == MessageAnswer::Eject) {
    chosen = {MessageAnswer::Eject, CardsEndAnswer::kAllCards};
    if (!ejectCards.empty()) {
      chosen.card = ejectCards.front();
      ejectCards.pop_front();
    }
  }
  Answer([onAnswer = std::move(onAnswer), chosen] {
    if (onAnswer) onAnswer(chosen);
  });
}

void ScriptedDialogs::ShowDestructiveQuestion(QWidget* owner, const std::string& text,
                                              const std::string& caption,
                                              const std::string& actionCaption,
                                              const std::string& cancelCaption,
                                              AnswerHandler onAnswer) {
  // The captions are known before a hook sees the box.
  AskedMessage asked{owner,
                     text,
                     caption,
                     MessageIcon::Question,
                     MessageButtons::YesNoDefaultNo,
                     MessageAnswer::No,
                     {}};
  asked.actionCaption = actionCaption;
  asked.cancelCaption = cancelCaption;
  const MessageAnswer answer = Ask(asked, MessageButtons::YesNoDefaultNo);
  Answer([onAnswer = std::move(onAnswer), answer] {
    if (onAnswer) onAnswer(answer);
  });
}

void ScriptedDialogs::BrowseForFolder(QWidget*, const std::string& title,
                                      const std::string& startFolder, PathHandler onChosen) {
  ++browses;
  browseTitle = title;
  browseStart = startFolder;
  std::string folder;
  if (!folders.empty()) {
    folder = folders.front();
    folders.pop_front();
  }
  Answer([onChosen = std::move(onChosen), folder] {
    if (onChosen) onChosen(folder);
  });
}

void ScriptedDialogs::SaveFileAs(QWidget*, const std::string& title, const std::string& suggested,
                                 const std::string& filter, PathHandler onChosen) {
  saveTitle = title;
  saveSuggested = suggested;
  saveFilter = filter;
  std::string path;
  if (!saveAs.empty()) {
    path = saveAs.front();
    saveAs.pop_front();
  }
  Answer([onChosen = std::move(onChosen), path] {
    if (onChosen) onChosen(path);
  });
}

}  // namespace zantor::test
