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

MessageAnswer ScriptedDialogs::ShowMessage(QWidget* owner, const std::string& text,
                                           const std::string& caption, MessageIcon icon,
                                           MessageButtons buttons) {
  MessageAnswer answer = FirstButton(buttons);
  if (!answers.empty()) {
    answer = answers.front();
    answers.pop_front();
  }
  messages.push_back(AskedMessage{owner, text, caption, icon, buttons, answer, {}});
  if (onMessage) {
    // The hook may ask further boxes: work on a copy.
    const AskedMessage asked = messages.back();
    onMessage(asked);
  }
  return answer;
}

MessageAnswer ScriptedDialogs::ShowEndMessage(QWidget* owner, const std::string& text,
                                              const std::string& caption, MessageIcon icon,
                                              const std::string& ejectCaption) {
  MessageAnswer answer = ShowMessage(owner, text, caption, icon, MessageButtons::OkEject);
  messages.back().ejectCaption = ejectCaption;
  return answer;
}

CardsEndAnswer ScriptedDialogs::ShowCardsEndMessage(
    QWidget* owner, const std::string& text, const std::string& caption, MessageIcon icon,
    const std::string& ejectAllCaption, const std::vector<std::string>& ejectOneCaptions) {
  const MessageAnswer answer = ShowMessage(owner, text, caption, icon, MessageButtons::OkEject);
  messages.back().ejectCaption = ejectAllCaption;
  messages.back().cardCaptions = ejectOneCaptions;
  if (answer != MessageAnswer::Eject) return {};
  int card = CardsEndAnswer::kAllCards;
  if (!ejectCards.empty()) {
    card = ejectCards.front();
    ejectCards.pop_front();
  }
  return {MessageAnswer::Eject, card};
}

MessageAnswer ScriptedDialogs::ShowDestructiveQuestion(QWidget* owner, const std::string& text,
                                                       const std::string& caption,
                                                       const std::string& actionCaption,
                                                       const std::string& cancelCaption) {
  // The captions are known before a hook sees the box.
  MessageAnswer answer = FirstButton(MessageButtons::YesNoDefaultNo);
  if (!answers.empty()) {
    answer = answers.front();
    answers.pop_front();
  }
  AskedMessage asked{owner,  text, caption, MessageIcon::Question, MessageButtons::YesNoDefaultNo,
                     answer, {}};
  asked.actionCaption = actionCaption;
  asked.cancelCaption = cancelCaption;
  messages.push_back(asked);
  if (onMessage) onMessage(asked);
  return answer;
}

std::string ScriptedDialogs::BrowseForFolder(QWidget*, const std::string& title,
                                             const std::string& startFolder) {
  ++browses;
  browseTitle = title;
  browseStart = startFolder;
  if (folders.empty()) return {};
  std::string folder = folders.front();
  folders.pop_front();
  return folder;
}

std::string ScriptedDialogs::SaveFileAs(QWidget*, const std::string& title,
                                        const std::string& suggested, const std::string& filter) {
  saveTitle = title;
  saveSuggested = suggested;
  saveFilter = filter;
  if (saveAs.empty()) return {};
  std::string path = saveAs.front();
  saveAs.pop_front();
  return path;
}

}  // namespace zantor::test
