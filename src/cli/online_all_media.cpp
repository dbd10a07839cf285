// `online update --all-media`: every connected card at once, each with its
// own login, list, engine and install, one download per package between them.
#include <iostream>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "cli/cards_together.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/online_parts.h"
#include "cli/progress.h"

namespace zantor::cli::online {
namespace {

void UpdateCard(CGlobalData& data, const OnlineOptions& options, const Account& account, bool json,
                CardRun& card) {
  Session session(data, json);
  const std::string prefix = Shown(card.medium.serial) + ": ";
  if (!json) Progress() << prefix << card.medium.root << std::endl;
  if (auto failed = LoginAndList(session, options, card.medium, account, prefix)) {
    card.exit = *failed;
    card.error = English(session.loginReason);
    if (card.error.empty()) card.error = "login failed";
    return;
  }
  if (!ChooseRows(session.table, options, json, prefix)) {
    card.exit = kExitFailure;
    card.error = "the software list lacks a chosen name";
    return;
  }
  const int queued = session.table.QueueCheckedRows(session.engine->pendingQueue, Text(data, 205));
  card.result.queued = queued;
  if (queued == 0) {
    if (!json) std::cout << prefix << "nothing to update" << std::endl;
    return;
  }
  if (const auto refusal = CardRefusal(data, card.medium.root, *session.engine)) {
    card.exit = kExitFailure;
    card.error = *refusal;
    PrintError(prefix + *refusal);
    return;
  }
  card.exit = UpdateQueuedOntoCard(session, options, queued, card.medium.serial, card.result);
}

}  // namespace

// Every connected medium at once, each with its own login, list, engine and
// install. They share the DownLoad folder, whose lock per package lets one
// card fetch a package and the others wait for it and use it.
int RunUpdateAllMedia(CGlobalData& data, const OnlineOptions& options, bool json) {
  if (data.deviceList.empty()) {
    PrintError(error_code::kNoMedium, "no device medium found");
    return kExitFailure;
  }
  auto account = ResolveAccount(data, options);
  if (const int* failed = std::get_if<int>(&account)) return *failed;
  InterruptGuard interrupt;
  std::vector<CardRun> cards;
  std::vector<size_t> updated;  // the cards to update, by index into `cards`
  std::set<std::string> serials;
  for (const DeviceInfo& medium : data.deviceList) {
    cards.push_back(CardRun{medium, {}, {}, kExitOk});
    // Its inventory would be read from the first card of that serial number.
    if (!serials.insert(medium.serial).second) {
      cards.back().exit = kExitFailure;
      cards.back().error = "another card has the same serial number; connect it alone to update it";
      PrintError(Shown(medium.serial) + " at " + Shown(medium.root) + ": " + cards.back().error);
      continue;
    }
    updated.push_back(cards.size() - 1);
  }
  const Account& login = std::get<Account>(account);
  if (updated.size() == 1) {
    UpdateCard(data, options, login, json, cards[updated.front()]);
  } else {
    RunCardsTogether(
        data, updated.size(),
        [&](size_t i, CGlobalData& cardData) {
          UpdateCard(cardData, options, login, json, cards[updated[i]]);
        },
        [&](size_t i, const std::string& what) {
          CardRun& card = cards[updated[i]];
          card.exit = kExitFailure;
          card.error = what;
          PrintError(Shown(card.medium.serial) + ": " + what);
        });
  }
  // Every card's run ended with "interrupted": no summary.
  if (InterruptGuard::Requested()) return InterruptGuard::ExitCode();
  PrintCardSummary(data, cards, json);
  for (const CardRun& card : cards) {
    if (card.exit != kExitOk) return kExitFailure;
  }
  return kExitOk;
}

}  // namespace zantor::cli::online
