// The pieces of `online check` and `online update`, shared by their files:
// the account prompt (online_prompt.cpp), the run (online_run.cpp) and what
// is printed (online_print.cpp).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/event_sink.h"
#include "core/global_data.h"
#include "online/software_table.h"
#include "online/update_engine.h"
#include "online/worker_event.h"
#include "platform/secure_string.h"

namespace zantor::cli::online {

struct OnlineOptions {
  std::optional<std::string> serial;
  std::optional<std::string> user;  // absent: the remembered account
  bool passwordStdin = false;
  bool remember = false;
  bool all = false;
  std::vector<std::string> names;
  bool allowDowngrade = false;  // a named package may be older than what is installed
  bool reinstall = false;       // a named package may be the version installed
  int retries = 0;
  bool noVerify = false;
  bool allMedia = false;
  std::optional<uint64_t> downloadCap;  // absent: UPDATEZANTOR_DOWNLOAD_CAP or the default
};

struct Session {
  Session(CGlobalData& d, bool j) : data(d), json(j) {}
  CGlobalData& data;
  bool json;
  std::shared_ptr<EventQueue<OnlineEvent>> events = std::make_shared<EventQueue<OnlineEvent>>();
  Reason loginReason;  // why the login failed, when the worker said
  std::unique_ptr<UpdateEngine> engine;
  SoftwareTable table;
};

struct Account {
  std::string user;
  SecureString password;
};

// What became of one medium's packages.
struct CardResult {
  int queued = 0;
  nlohmann::json installed = nlohmann::json::array();
  nlohmann::json reused = nlohmann::json::array();  // installed from an earlier download
  nlohmann::json failed = nlohmann::json::array();
};

// One medium of an --all-media run: its own login (the server's list is per
// device), its own table, queue and engine, on a thread of its own. A package
// another medium fetches (or already fetched) is waited for and found complete
// in the DownLoad folder, not fetched again.
struct CardRun {
  DeviceInfo medium;
  CardResult result;
  std::string error;  // the login, the list or the choice failed
  int exit = kExitOk;
};

// The module's string `id`, or the fallback text for a module that lacks it.
std::string Text(const CGlobalData& data, unsigned id);
// name_version_language of a row's offer.
std::string Label(const SoftwareRow& row);
// ": the reason", or nothing without one.
std::string Because(const std::string& reason);

// The account to log in with, asked for once however many media log in with
// it; an exit code when there is none.
std::variant<Account, int> ResolveAccount(CGlobalData& data, const OnlineOptions& options);

void PrintTable(const SoftwareTable& table, bool json);
void PrintNothingToUpdate(bool json);
void PrintCardSummary(const CGlobalData& data, const std::vector<CardRun>& cards, bool json);

// Logs `medium` in with `account` and fills the table; an exit code on failure.
// The password is wiped as soon as the login has it. With several media at
// once every line begins with `prefix`, naming the medium.
std::optional<int> LoginAndList(Session& session, const OnlineOptions& options,
                                const DeviceInfo& medium, Account account,
                                const std::string& prefix = {});
// Checks exactly the chosen rows; false (with a message) when a name matches no
// row, or names an offer that is not newer without the flag that allows it.
// --all takes only the rows the list checked: every newer version. Every line
// begins with `prefix`.
bool ChooseRows(SoftwareTable& table, const OnlineOptions& options, bool json,
                const std::string& prefix = {});
// Why the card at `root` cannot take the queued packages before anything is
// downloaded (read-only, or less free space than their size), or nothing.
// The sizes come from the DownLoad folder or the server's answer to a ranged
// request; one not learnt here is checked by the download worker when its
// download begins.
std::optional<std::string> CardRefusal(const CGlobalData& data, const std::string& root,
                                       const UpdateEngine& engine);
// The update of the `queued` packages of `session` onto the card `serial`,
// without the summary (one is printed for all cards); its exit code.
int UpdateQueuedOntoCard(Session& session, const OnlineOptions& options, int queued,
                         const std::string& serial, CardResult& result);
// Every connected card at once.
int RunUpdateAllMedia(CGlobalData& data, const OnlineOptions& options, bool json);

int RunCheck(CGlobalData& data, const OnlineOptions& options, bool json);
int RunUpdate(CGlobalData& data, const OnlineOptions& options, bool json);

}  // namespace zantor::cli::online
