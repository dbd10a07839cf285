#include "ui/card_ejector.h"

#include <thread>

#include "install/eject_message.h"
#include "ui/dialogs.h"
#include "ui/gui_thread_call.h"
#include "ui/parent_view.h"

namespace zantor {

namespace {

constexpr unsigned kApplicationTitle = 129;

}  // namespace

CardEjector::CardEjector(CParentView& view, std::function<void(const QString&)> showStatus)
    : QObject(&view),
      view_(view),
      showStatus_(std::move(showStatus)),
      gui_(std::make_shared<GuiThreadCall>(this)) {}

CardEjector::~CardEjector() { gui_->Detach(); }

bool CardEjector::Start(const std::string& serial, const std::string& root,
                        std::function<void(const EjectResult&)> ended) {
  return StartAll({{serial, root}},
                  [ended = std::move(ended)](const std::vector<EjectResult>& all) {
                    if (ended && !all.empty()) ended(all.front());
                  });
}

bool CardEjector::StartAll(std::vector<std::pair<std::string, std::string>> cards,
                           std::function<void(const std::vector<EjectResult>&)> ended,
                           bool tellRemovable) {
  if (running_ || cards.empty()) return false;
  running_ = true;
  tellRemovable_ = tellRemovable;
  ended_ = std::move(ended);
  std::vector<QString> statuses;
  statuses.reserve(cards.size());
  for (const auto& card : cards) {
    statuses.push_back(QString::fromStdString(
        FormatText(view_.Text(kEjectingString).toStdString(), {card.first})));
  }
  showStatus_(statuses.front());
  // Detached: closing the window must not wait for UDisks2. The thread owns
  // copies of all it uses, and its results reach this object only while it
  // exists. One card after the other: whether a reader may be powered off
  // depends on the cards still in it.
  std::thread([gui = gui_, cards = std::move(cards), statuses = std::move(statuses), this] {
    std::vector<EjectResult> results;
    for (size_t i = 0; i < cards.size(); ++i) {
      if (i > 0) gui->Post([this, status = statuses[i]] { showStatus_(status); });
      results.push_back(EjectMedium(cards[i].second));
    }
    gui->Post([this, cards, results] {
      // After a question open now is answered.
      view_.Deliver([this, cards, results] { Finish(cards, results); });
    });
  }).detach();
  return true;
}

void CardEjector::Finish(const std::vector<std::pair<std::string, std::string>>& cards,
                         const std::vector<EjectResult>& results) {
  const StringLookup lookup = [this](unsigned id) { return view_.Text(id).toStdString(); };
  std::string text;
  bool removable = true;
  for (size_t i = 0; i < cards.size() && i < results.size(); ++i) {
    if (!text.empty()) text += "\n";
    text += EjectMessageText(results[i], cards[i].first, cards[i].second, lookup);
    removable = removable && results[i].removable();
  }
  showStatus_(removable ? QString::fromStdString(text) : QString());
  if (!removable || tellRemovable_) {
    // The eject ends once its message is read.
    view_.ShowMessage(text, lookup(kApplicationTitle),
                      removable ? MessageIcon::Information : MessageIcon::Warning,
                      MessageButtons::Ok, [this, results](MessageAnswer) { End(results); });
    return;
  }
  End(results);
}

void CardEjector::End(const std::vector<EjectResult>& results) {
  running_ = false;
  // The callback may start the next eject, which sets a new one.
  const std::function<void(const std::vector<EjectResult>&)> ended = std::move(ended_);
  ended_ = nullptr;
  if (ended) ended(results);
}

}  // namespace zantor
