// The online run: login and list, the choice of rows, then downloads and
// installs with a progress bar per package and an optional retry of failed
// downloads, on one medium or on every connected one at once.
#include <atomic>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "cli/commands.h"
#include "cli/download_report.h"
#include "cli/install_failure.h"
#include "cli/interrupt.h"
#include "cli/online_parts.h"
#include "cli/progress.h"
#include "core/messages.h"
#include "core/size_text.h"
#include "install/installer.h"
#include "install/run_outcome.h"
#include "install/service_records.h"
#include "online/download_cap.h"
#include "online/net_progress_text.h"
#include "online/net_run.h"
#include "online/package_sizes.h"
#include "online/server_endpoint.h"
#include "online/software_table.h"
#include "online/status_strings.h"
#include "online/update_engine.h"
#include "platform/codepage.h"
#include "platform/regular_file.h"
#include "platform/secure_string.h"
#include "platform/volume.h"

namespace zantor::cli::online {

std::optional<int> LoginAndList(Session& session, const OnlineOptions& options,
                                const DeviceInfo& medium, Account account,
                                const std::string& prefix) {
  CGlobalData& data = session.data;
  data.deviceSerial = medium.serial;
  data.RefreshInventory(medium.serial);
  data.ReadDeviceConfig();

  EngineSettings settings = DefaultEngineSettings(data.languageId, data.moduleFolder);
  // Said once a run, however many cards log in (at once).
  static std::atomic<bool> clearLoginTold{false};
  if (LoginGoesInClear(settings.tls, settings.host) && !clearLoginTold.exchange(true)) {
    PrintWarning(FormatText(Text(data, kClearLoginNotice),
                            {Shown(settings.host + ":" + std::to_string(settings.port))}));
  }
  settings.verifyInstalls = !options.noVerify;
  if (options.downloadCap) settings.downloadCap = *options.downloadCap;
  // Cards at once share each download (one writer per package): every card
  // installs it once it is whole, together.
  if (options.allMedia) settings.installWhileDownloading = false;
  session.engine = std::make_unique<UpdateEngine>(std::move(settings));
  LoginRequest request{account.user, account.password, medium.serial, medium.root,
                       data.deviceLanguage};
  const bool started = session.engine->StartLogin(request, session.events);
  request.password = SecureString();
  account.password = SecureString();
  if (!started) {
    PrintError(prefix + Text(data, 193));
    return kExitFailure;
  }
  if (!session.json) Progress() << prefix << Text(data, 198) << std::endl;
  for (;;) {
    // Only an --all-media run catches the signal this early.
    if (InterruptGuard::Requested()) {
      PrintError(error_code::kInterrupted, "interrupted");
      return InterruptGuard::ExitCode();
    }
    OnlineEvent event;
    if (!session.events->Next(event, 200)) continue;
    const auto* login = std::get_if<LoginEvent>(&event);
    if (login == nullptr) continue;
    const std::string text = Text(data, LoginStatusStringId(login->code, login->subCode));
    if (login->code < 0) {
      // The worker's account of the cause, naming the connection, says more
      // than the module text ("Cannot reach the update server.") can.
      session.loginReason = login->reason;
      const std::string why = Word(login->reason, [&](unsigned id) { return Text(data, id); });
      if (!why.empty()) {
        PrintError(error_code::kLoginFailed, prefix + Shown(why));
      } else {
        PrintError(
            error_code::kLoginFailed,
            prefix + (text.empty() ? "login failed (" + std::to_string(login->code) + ")" : text));
      }
      return kExitFailure;
    }
    if (!session.json && !text.empty()) Progress() << prefix << text << std::endl;
    if (login->code == NET_LIST_READY) break;
  }
  // A cut device program update may have left the new version in cfg.ini.
  const bool interrupted = data.journal.NamesDeviceProgram();
  session.table.ShowDevice(data.vehicles, data.deviceLanguage,
                           interrupted ? Text(data, 1360) : data.deviceVersion, interrupted);
  session.table.FillFromServerList(session.engine->pendingQueue);
  return std::nullopt;
}

// The chosen medium and the account, then its login; an exit code on failure.
namespace {

std::optional<int> LoginAndList(Session& session, const OnlineOptions& options) {
  const auto medium = ChooseMedium(session.data, options.serial);
  if (!medium) return kExitFailure;
  auto account = ResolveAccount(session.data, options);
  if (const int* failed = std::get_if<int>(&account)) return *failed;
  return LoginAndList(session, options, *medium, std::move(std::get<Account>(account)));
}

}  // namespace

bool ChooseRows(SoftwareTable& table, const OnlineOptions& options, bool json,
                const std::string& prefix) {
  if (options.all) return true;
  for (size_t r = 0; r < table.size(); ++r) table.SetChecked(r, false);
  for (const std::string& choice : options.names) {
    const size_t colon = choice.find(':');
    const std::string name = choice.substr(0, colon);
    const std::optional<std::string> language =
        colon == std::string::npos ? std::nullopt : std::optional(choice.substr(colon + 1));
    bool found = false;
    for (size_t r = 0; r < table.size(); ++r) {
      const SoftwareRow& row = table.rows()[r];
      if (!EqualsNoCase(row.name, name) || (language && !EqualsNoCase(row.language, *language)))
        continue;
      found = true;
      if (row.NeedsConsent()) {
        const bool older = row.OffersOlder();
        if (!(older ? options.allowDowngrade : options.reinstall)) {
          PrintError(prefix + Shown(row.name) + " (" + Shown(row.language) +
                     "): the server offers " + Shown(row.available) +
                     (older ? ", older than" : ", the same as") + " the installed " +
                     Shown(row.installed) + "; give " +
                     (older ? "--allow-downgrade" : "--reinstall") + " to install it");
          return false;
        }
        table.SetChecked(r, true, true);
        continue;
      }
      if (!table.SetChecked(r, true) && !json) {
        Progress() << prefix << Shown(row.name) << " (" << Shown(row.language)
                   << "): no update offered" << std::endl;
      }
    }
    if (!found) {
      PrintError(error_code::kNoPackage,
                 prefix + "the software list has no \"" + Shown(choice) + "\"");
      return false;
    }
  }
  return true;
}

// Downloads and installs the queued rows, printing as the workers report:
// a progress bar per download, a line per failed attempt and per install.
// With several media every line names the medium (`card`). What became of
// each package is kept in a NetRun, as the desktop view keeps it.
namespace {

class UpdateRun {
 public:
  UpdateRun(Session& session, const OnlineOptions& options, int queued,
            const std::string& card = {})
      : session_(session),
        data_(session.data),
        table_(session.table),
        engine_(*session.engine),
        json_(session.json),
        retriesLeft_(options.retries),
        totalQueued_(queued),
        installedText_(Text(data_, 205)),
        prefix_(card.empty() ? std::string() : Shown(card) + ": "),
        recorder_(engine_.settings().host, engine_.settings().verifyInstalls,
                  AnsiCodePageOf(data_.services().languages.systemLanguage), {},
                  [](const std::string& warning) { PrintWarning(warning); }) {
    run_.Begin(engine_.pendingQueue);
    recorder_.Before(data_.deviceSerial, data_.GetDeviceRoot(data_.deviceSerial));
  }

  // Once Run has returned: the packages in the order they ended.
  CardResult result() const {
    CardResult result;
    result.queued = totalQueued_;
    for (const RunPackage& p : run_.Ended()) {
      const std::string label = p.name + "_" + p.version + "_" + p.language;
      if (p.state != PackageState::kInstalled) {
        result.failed.push_back(label);
        continue;
      }
      result.installed.push_back(label);
      if (p.reused) result.reused.push_back(label);
    }
    return result;
  }
  // The summary is left to the caller (one for all media).
  void QuietSummary() { quietSummary_ = true; }

  int Run() {
    InterruptGuard interrupt;
    if (!Start()) {
      PrintError(Text(data_, 212));
      return kExitFailure;
    }
    for (;;) {
      if (InterruptGuard::Requested()) return Interrupted();
      OnlineEvent event;
      if (!session_.events->Next(event, 100)) {
        WatchForStall();
        continue;
      }
      if (const std::optional<int> exit = Handle(event)) return *exit;
    }
  }

 private:
  bool Start() {
    if (!engine_.StartDownloads(session_.events)) return false;
    if (!engine_.StartInstalls()) {
      engine_.StopTransfers();
      return false;
    }
    return true;
  }

  int Interrupted() {
    engine_.AbortTransfers();
    if (installingRow_ >= 0) Record(installingRow_, record_result::kInterrupted, "interrupted");
    if (bar_) bar_->Finish("interrupted");
    bar_.reset();
    // Waits for the workers: the package under way is cleaned up by then.
    session_.engine.reset();
    PrintError(error_code::kInterrupted, "interrupted");
    return InterruptGuard::ExitCode();
  }

  // An exit code once the run is over.
  std::optional<int> Handle(const OnlineEvent& event) {
    if (const auto* download = std::get_if<DownloadEvent>(&event)) {
      switch (download->kind) {
        case DownloadEvent::Kind::kSized:
          OnDownloadSize(download->size, download->bytes);
          return std::nullopt;
        case DownloadEvent::Kind::kProgress:
          OnDownloadProgress(download->bytes);
          return std::nullopt;
        case DownloadEvent::Kind::kAllDone:
          Report(downloads_.Finished());
          engine_.SignalInstallEnd();
          return std::nullopt;
        default:
          run_.NoteAttemptReason(download->row, download->reason);
          return OnItemStatus(*ItemStatusOf(event), download->row, std::nullopt);
      }
    }
    if (const auto* install = std::get_if<InstallEvent>(&event)) {
      switch (install->kind) {
        case InstallEvent::Kind::kStage:
          OnInstallStage(install->value);
          return std::nullopt;
        case InstallEvent::Kind::kAllDone:
          return OnInstallsDone();
        case InstallEvent::Kind::kStarted:
        case InstallEvent::Kind::kInstalled:
        case InstallEvent::Kind::kFailed:
          return OnItemStatus(*ItemStatusOf(event), install->row, install->failure);
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // The cause of the last failed download of `row`, in the module's words.
  std::string DownloadReasonOf(int64_t row) const {
    const RunPackage* package = run_.PackageAt(row);
    if (package == nullptr || package->attemptReason.empty()) return {};
    return Word(package->attemptReason, [this](unsigned id) { return Text(data_, id); });
  }

  std::optional<int> OnItemStatus(int64_t status, int64_t row,
                                  const std::optional<InstallFailure>& failure) {
    if (status == ITEM_WORKER_FAULT) {
      engine_.StopTransfers();
      if (bar_) bar_->Finish(Text(data_, 212));
      // Not the server: the download worker itself gave up.
      PrintError(Text(data_, 1353));
      return kExitFailure;
    }
    run_.OnItemStatus(status, row, table_);
    if (row < 0 || static_cast<size_t>(row) >= table_.size()) return std::nullopt;
    const auto r = static_cast<int32_t>(row);
    const std::string label = Label(table_.rows()[static_cast<size_t>(r)]);
    const std::string shown = prefix_ + Shown(label);
    table_.SetStatus(static_cast<size_t>(r), Text(data_, ItemStatusStringId(status)));
    switch (status) {
      case ITEM_DOWNLOADING:
        Report(downloads_.Downloading(r));
        if (!json_) bar_ = std::make_unique<ProgressBar>(prefix_ + label, 0);
        downloadSize_ = 0;
        received_ = 0;
        lastBytes_ = std::chrono::steady_clock::now();
        break;
      case ITEM_DOWNLOADED:
        Report(downloads_.Downloaded(r));
        if (bar_) bar_->Finish(Text(data_, 203));
        bar_.reset();
        break;
      case ITEM_ALREADY_DOWNLOADED:
        // Nothing was fetched: the DownLoad folder's copy is the server's package.
        Report(downloads_.Downloaded(r));
        if (!json_) Progress() << shown << ": " << Text(data_, 1520) << std::endl;
        break;
      case ITEM_DOWNLOAD_FAILED:
        Report(downloads_.Failed(r));
        break;
      case ITEM_INSTALLING:
        if (!json_) Progress() << Text(data_, 204) << " " << shown << std::endl;
        installingRow_ = r;
        installPhase_.reset();
        break;
      case ITEM_INSTALLED:
        Record(r, record_result::kInstalled, {});
        if (!json_) std::cout << shown << ": " << installedText_ << std::endl;
        break;
      case ITEM_INSTALL_FAILED:
        if (!json_) std::cout << shown << ": " << Text(data_, 217) << std::endl;
        if (!failure) break;
        run_.NoteInstallFailure(r, CauseOf(*failure), InstallFailureText(*failure));
        if (!json_) PrintError(shown + ": " + InstallFailureText(*failure));
        Record(r, record_result::kFailed, InstallFailureText(*failure));
        break;
      default:
        break;
    }
    return std::nullopt;
  }

  // Each phase of the package being installed gets a line of its own.
  void OnInstallStage(int64_t value) {
    const std::optional<InstallStage> stage = UnpackInstallStage(value);
    if (json_ || !stage || run_.currentPackage().empty() || stage->phase == installPhase_) return;
    installPhase_ = stage->phase;
    Progress() << prefix_ << Shown(run_.currentPackage()) << ": "
               << Text(data_, PhaseStringId(stage->phase)) << std::endl;
  }

  void OnDownloadSize(int64_t total, int64_t present) {
    downloadSize_ = total;
    downloadPresent_ = present;
    downloadStart_ = std::chrono::steady_clock::now();
    lastBytes_ = downloadStart_;
    received_ = present;
    if (bar_) bar_->SetTotal(static_cast<uint64_t>(std::max<int64_t>(total, 0)));
  }

  // The rule of the desktop view: after kStallNoticeSeconds without a byte
  // the line says that it waits for the server, until bytes come again or
  // the attempt fails with its own words.
  void WatchForStall() {
    if (!bar_) return;
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::steady_clock::now() - lastBytes_)
                                .count();
    if (seconds < kStallNoticeSeconds) return;
    bar_->Waiting(static_cast<uint64_t>(std::max<int64_t>(received_, 0)), seconds,
                  WaitingText(Text(data_, 1802), seconds));
  }

  void OnDownloadProgress(int64_t received) {
    // Posted only as bytes come, at most every two seconds.
    if (received > received_) lastBytes_ = std::chrono::steady_clock::now();
    received_ = received;
    if (!bar_) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - downloadStart_).count();
    std::string detail =
        ProgressBar::FormatBytes(static_cast<uint64_t>(received)) + "/" +
        ProgressBar::FormatBytes(static_cast<uint64_t>(std::max<int64_t>(downloadSize_, 0)));
    if (seconds > 0) {
      const int64_t fetched = std::max<int64_t>(received - downloadPresent_, 0);
      detail += " " + RateText(static_cast<uint64_t>(static_cast<double>(fetched) / seconds));
    }
    bar_->Update(static_cast<uint64_t>(received), detail);
  }

  std::optional<int> OnInstallsDone() {
    if (!engine_.failedQueue.IsEmpty() && retriesLeft_ > 0) {
      --retriesLeft_;
      if (!json_) Progress() << Text(data_, 221) << " (retrying)" << std::endl;
      table_.MergeRetry(engine_.failedQueue, engine_.pendingQueue);
      run_.Retry(engine_.pendingQueue);
      downloads_.Restart();
      if (!Start()) {
        PrintError(Text(data_, 212));
        return kExitFailure;
      }
      return std::nullopt;
    }
    TaskItem item;
    while (engine_.failedQueue.Take(item)) {
      const std::string reason = DownloadReasonOf(item.row);
      run_.GiveUpDownload(item.row, reason);
      Record(item.row, record_result::kFailed,
             Text(data_, CauseStringId(FailureCause::kDownloadFailed)) + Because(reason));
    }
    const CardResult done = result();
    if (!quietSummary_) PrintSummary(done);
    return static_cast<int>(done.installed.size()) == totalQueued_ ? kExitOk : kExitFailure;
  }

  void PrintSummary(const CardResult& done) const {
    if (json_) {
      PrintJson(nlohmann::json{{"queued", totalQueued_},
                               {"installed", done.installed},
                               {"alreadyDownloaded", done.reused},
                               {"failed", done.failed}});
    } else {
      std::cout << Text(data_, 218) << " " << done.installed.size() << "/" << totalQueued_
                << std::endl;
    }
  }

  // The service register's record of one row's package on this run's card.
  void Record(int64_t row, const char* result, const std::string& cause) {
    if (row < 0 || static_cast<size_t>(row) >= table_.size()) return;
    const SoftwareRow& r = table_.rows()[static_cast<size_t>(row)];
    recorder_.OnlinePackageDone(data_.deviceSerial, data_.GetDeviceRoot(data_.deviceSerial), r.name,
                                r.available, r.language,
                                engine_.downloadFolder() + Label(r) + ".Zip", result, cause);
    if (row == installingRow_) installingRow_ = -1;
  }

  // One line per failed attempt and per package given up; an open bar of
  // the row ends with that line.
  void Report(const std::vector<DownloadReport::Line>& lines) {
    for (const DownloadReport::Line& line : lines) {
      if (line.row < 0 || static_cast<size_t>(line.row) >= table_.size()) continue;
      const std::string text =
          DownloadReport::Text(line, Text(data_, 212)) + Because(Shown(DownloadReasonOf(line.row)));
      if (bar_) {
        bar_->Finish(text);
        bar_.reset();
      } else if (!json_) {
        std::cerr << prefix_ << Shown(Label(table_.rows()[static_cast<size_t>(line.row)])) << ": "
                  << text << std::endl;
      }
    }
  }

  Session& session_;
  CGlobalData& data_;
  SoftwareTable& table_;
  UpdateEngine& engine_;
  const bool json_;
  int retriesLeft_;
  const int totalQueued_;
  const std::string installedText_;
  const std::string prefix_;
  bool quietSummary_ = false;
  NetRun run_;
  std::unique_ptr<ProgressBar> bar_;
  int64_t installingRow_ = -1;  // the package being installed, until its record is written
  CardRecorder recorder_;
  std::optional<InstallPhase> installPhase_;
  int64_t downloadSize_ = 0;
  int64_t downloadPresent_ = 0;  // continued from a partial file: not part of the rate
  int64_t received_ = 0;         // of the download under way
  std::chrono::steady_clock::time_point lastBytes_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point downloadStart_ = std::chrono::steady_clock::now();
  DownloadReport downloads_;
};

}  // namespace

std::optional<std::string> CardRefusal(const CGlobalData& data, const std::string& root,
                                       const UpdateEngine& engine) {
  if (root.empty()) return std::nullopt;
  if (IsReadOnlyVolume(root)) return Text(data, 1808);
  const std::deque<TaskItem> queued = engine.pendingQueue.Snapshot();
  const std::vector<TaskItem> items(queued.begin(), queued.end());
  uint64_t needed = 0;
  for (const std::optional<uint64_t>& size : PackageSizes(engine.settings(), items)) {
    needed += size.value_or(0);
  }
  if (std::string tooSmall = TooSmallText(Text(data, 1809), needed, FreeBytes(root));
      !tooSmall.empty()) {
    return tooSmall;
  }
  return std::nullopt;
}

int UpdateQueuedOntoCard(Session& session, const OnlineOptions& options, int queued,
                         const std::string& serial, CardResult& result) {
  UpdateRun run(session, options, queued, serial);
  run.QuietSummary();
  const int exit = run.Run();
  result = run.result();
  return exit;
}

int RunCheck(CGlobalData& data, const OnlineOptions& options, bool json) {
  Session session(data, json);
  if (auto failed = LoginAndList(session, options)) return *failed;
  PrintTable(session.table, json);
  return kExitOk;
}

int RunUpdate(CGlobalData& data, const OnlineOptions& options, bool json) {
  if (!options.all && options.names.empty()) {
    PrintError(error_code::kUsage, "name the software to update, or give --all");
    return kExitUsage;
  }
  if (options.allMedia) return RunUpdateAllMedia(data, options, json);
  Session session(data, json);
  if (auto failed = LoginAndList(session, options)) return *failed;
  if (!ChooseRows(session.table, options, json)) return kExitFailure;
  const int queued = session.table.QueueCheckedRows(session.engine->pendingQueue, Text(data, 205));
  if (queued == 0) {
    PrintNothingToUpdate(json);
    return kExitOk;
  }
  if (const auto refusal =
          CardRefusal(data, data.GetDeviceRoot(data.deviceSerial), *session.engine)) {
    PrintError(*refusal);
    return kExitFailure;
  }
  return UpdateRun(session, options, queued).Run();
}

}  // namespace zantor::cli::online
