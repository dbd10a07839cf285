// The online update view: log in to the update server, see the medium's
// software merged with the server's list, tick packages and update them while
// the engine's workers download and install them.
//
// Everything here runs on the GUI thread; the workers reach the view only
// through its event sink, whose events wait while a question is open. The view owns its engine;
// when the view goes while workers still run, the engine is handed to a thread of its own to end
// them, so the GUI thread never waits for a package being copied.
#pragma once

#include <QTimer>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/message_target.h"
#include "online/net_run.h"
#include "online/net_view_state.h"
#include "online/software_table.h"
#include "online/update_engine.h"
#include "online/worker_event.h"
#include "ui/dialogs.h"
#include "ui/gui_thread_call.h"
#include "ui/parent_view.h"
#include "ui/run_records.h"
#include "ui/software_list.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QProgressBar;
class QTreeWidgetItem;

namespace zantor {

class CardEjector;
class GuiThreadCall;

inline constexpr int kNetUpdateViewId = 2129;
inline constexpr int kNetAccountEditId = 2325;
inline constexpr int kNetPasswordEditId = 2326;
inline constexpr int kNetRememberBoxId = 2234;
inline constexpr int kNetStatusFrameId = 2236;
inline constexpr int kNetSoftwareTableId = 2427;
inline constexpr int kNetLoginButtonId = 2232;
inline constexpr int kNetUpdateButtonId = 2233;

// The progress bar counts packages in these steps, so it moves within the
// package under way.
inline constexpr int kBarUnitsPerPackage = 100;

class CNetUpdateView : public CParentView {
  Q_OBJECT

 public:
  // The engine talks to the server of the language and environment.
  CNetUpdateView(ViewContext& context, QWidget* frame);
  // The engine uses `settings` (tests point it at their own server).
  CNetUpdateView(ViewContext& context, QWidget* frame, EngineSettings settings);
  ~CNetUpdateView() override;

  void PrepareView() override;

  ViewState state() const { return state_; }
  int queuedCount() const { return run_.queued(); }
  int installedCount() const { return run_.installed(); }
  const std::string& currentPackage() const { return run_.currentPackage(); }
  const std::string& selectedSerial() const { return selectedSerial_; }
  const std::string& shownSerial() const { return shownSerial_; }
  const SoftwareTable& table() const { return table_; }
  const NetRun& run() const { return run_; }
  UpdateEngine& engine() { return *engine_; }
  // Why Update is disabled on the shown card (read-only, too small), or empty.
  const QString& refusalText() const { return refusal_; }
  // True while the package being installed has shown no progress for
  // stallAfter: the status says that the card does not answer.
  bool Stalled() const { return stalled_; }
  std::chrono::milliseconds stallAfter{30000};
  // True while the sizes of the offered packages are being asked for.
  bool AskingSizes() const { return sizeAsk_ != nullptr; }
  // Where the engine's workers deliver their events (any thread).
  std::shared_ptr<OnlineEventSink> events() const { return events_; }

 protected:
  void OnDeviceChanged() override;
  // Asks first while a run goes on. A confirmed quit stops the workers and
  // closes the frame once they have ended (a package being copied is left
  // after its current file).
  void OnClose() override;
  // A logout: stops as a confirmed quit does and waits up to `bound` for the
  // workers to leave the card.
  void OnSessionEnd(std::chrono::milliseconds bound) override;
  // Stops a login under way; else the close path.
  void EscapePressed() override;
  bool WorkRunning() const override;
  void OnDraw(QPainter& painter) override;
  void focusInEvent(QFocusEvent* event) override;
  // The user name, or the password when the name is filled.
  QWidget* FirstFocus() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();
  std::string TextOf(unsigned id) const { return Text(id).toStdString(); }

  void FillSerialBox();
  void ShowDevice();
  void SetState(ViewState state);
  void ApplyControls();
  void RefreshTable() { softwareTable_->ShowTable(table_); }
  void RefreshRow(size_t row) { softwareTable_->ShowRow(table_, row); }

  void LoginClicked();
  void StartLogin();
  void UpdateClicked();
  void SerialChanged();
  void RowClicked(QTreeWidgetItem* item);
  // Ticking an offer that is not newer than what is installed asks first;
  // Yes ticks row `r`, unless the table changed meanwhile.
  void AskConsent(size_t r, const SoftwareRow& shown);
  // Why the shown card cannot take an update (read-only, or less free space
  // than the ticked packages' size), or empty.
  void CheckCard();
  // Asks, off the GUI thread, for the sizes of the offered packages not known
  // yet; CheckCard then counts them.
  void AskSizes();
  struct SizeAsk;
  void SizesKnown(const std::shared_ptr<SizeAsk>& ask, const std::vector<TaskItem>& items,
                  const std::vector<std::optional<uint64_t>>& sizes);
  // Bytes of the ticked packages whose size is known.
  uint64_t TickedBytes() const;
  // A stop of a probe under way; its answer is dropped.
  void DropSizeAsk();
  // "Card changed to %1", with "; ticks cleared" when `ticked`.
  QString CardChangedText(const std::string& serial, bool ticked) const;
  bool AnyRowTicked() const;
  // The install moved on: a stall notice goes.
  void InstallProgressSeen();
  void CheckInstallStall();
  // The end message's note that the read-back read the computer's cache.
  std::string CacheOnlyNote() const;
  // Starts both transfer workers over `items` and sets the state.
  void StartTransfers(const std::vector<TaskItem>& items);

  // What the workers report, in order, on this thread.
  void OnEvent(const OnlineEvent& event);
  void OnDownloadEvent(const DownloadEvent& event);
  void OnInstallEvent(const InstallEvent& event);
  void OnLoginStatus(const LoginEvent& event);
  // The status text of a failed login or list, with the worker's reason.
  std::string LoginFailureText(int64_t code, int64_t subCode, const Reason& reason) const;
  // A row's status (ITEM_*), with the cause of a failed download attempt (or,
  // for an attempt's start, of the one before) or of a failed install.
  void OnItemStatus(int64_t code, int64_t row, const Reason& reason,
                    const std::optional<InstallFailure>& failure);
  // The download worker gave up on an unexpected error.
  void OnWorkerFault();
  void OnDownloadProgress(int64_t row, int64_t received);
  // name_version_language of a row; empty beyond the table.
  std::string RowLabel(int64_t row) const;
  // The download line again, as time passes without a byte.
  void ShowDownloadLine();
  // The retry question, naming each failed package with its cause.
  std::string RetryQuestion() const;
  void OnInstallStage(int64_t stage);
  // How far the package of `row` has got, 0 to kBarUnitsPerPackage: half
  // for its download, half for its install. Never goes back within a run.
  void SetShare(int64_t row, int share);
  void ResetBar();
  // "Packages installed: N" in the bar.
  void ShowInstalledCount();
  void OnDownloadsDone();
  void OnInstallsDone(int64_t how);
  void OnRetryAnswer(MessageAnswer answer);
  // A worker's thread is done: a quit may end, a stopped install has left
  // the medium.
  void OnWorkerEnded();
  // The run is over: the end message, the short status, the failed rows.
  void EndRun();
  // Shows the table's failure marks of the last run when its card is shown.
  void MarkFailedRows();
  void BeginQuit();

  std::unique_ptr<UpdateEngine> engine_;
  std::shared_ptr<GuiEventSink<OnlineEvent>> events_;
  SoftwareTable table_;
  std::string selectedSerial_;
  std::string shownSerial_;
  CardEjector* ejector_ = nullptr;  // owned by this view
  QString endStatus_;               // the run's summary, shown again after a failed eject
  ViewState state_ = ViewState::Idle;
  int64_t downloadSize_ = 0;
  int64_t downloadPresent_ = 0;  // continued from a partial file
  int64_t downloadStart_ = 0;
  // The download under way: its row, the bytes seen, when bytes last came
  // (or the attempt began), and the failed attempt it follows, in words.
  int64_t downloadRow_ = -1;
  int64_t downloadReceived_ = 0;
  bool downloadSized_ = false;
  std::chrono::steady_clock::time_point lastBytes_;
  std::string attemptFailure_;
  std::map<int64_t, int> attempts_;  // row -> attempts started in this pass
  QTimer stallTimer_;
  QString refusal_;  // why Update is disabled on this card, drawn in red
  // Package file -> its size in bytes, as the DownLoad folder or the server said.
  std::map<std::string, uint64_t> sizes_;
  std::shared_ptr<SizeAsk> sizeAsk_;  // the probe under way
  bool startWhenSized_ = false;       // Update was pressed while it ran
  bool askAgain_ = false;             // a list came while it ran
  // The size probe's answer comes back through it.
  std::shared_ptr<GuiThreadCall> gui_ = std::make_shared<GuiThreadCall>(this);
  bool stalled_ = false;
  std::chrono::steady_clock::time_point lastInstallProgress_;
  QTimer installStallTimer_;
  // Why a read-back of this run could read only the computer's cache.
  std::string cacheOnly_;
  NetRun run_;
  NetRunRecords records_;            // the service register's records of run_
  std::map<int64_t, int> rowShare_;  // row -> its package's share of the bar
  int64_t installingRow_ = -1;
  std::string runSerial_;  // the card of run_; empty once its marks are gone
  bool quitting_ = false;
  bool fillingSerialBox_ = false;
  bool listRequested_ = false;   // the login run got past the login
  bool clearLoginTold_ = false;  // the password-in-the-clear notice was shown
  QString clearLoginNotice_;     // shown while that login runs

  QLineEdit* accountEdit_ = nullptr;
  QLineEdit* passwordEdit_ = nullptr;
  QCheckBox* rememberBox_ = nullptr;
  QComboBox* serialBox_ = nullptr;
  QGroupBox* statusFrame_ = nullptr;
  CSoftwareList* softwareTable_ = nullptr;
  CBitmapButton* loginButton_ = nullptr;
  CBitmapButton* updateButton_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
  // Clears skipNextClick shortly after the view took the focus.
  QTimer focusTimer_;
};

}  // namespace zantor
