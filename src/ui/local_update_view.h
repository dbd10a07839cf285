// The local update view: the user picks a folder of package files, sees the
// valid packages with the space the checked ones need and what would be left
// on the medium, picks the medium by its serial number, and installs the
// checked packages with the local install worker while a progress bar and the
// current package's file name show how far it has got.
//
// While a run goes on, nothing can change the list under it: Open, the serial
// box, select-all and the list are disabled, and a device change refreshes
// only the serial box; the list follows the chosen medium when the run ends.
#pragma once

#include <QString>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "install/local_install_worker.h"
#include "install/local_source.h"
#include "install/local_space.h"
#include "ui/parent_view.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QProgressBar;

namespace zantor {

class CardEjector;

template <class Event>
class GuiEventSink;

inline constexpr int kLocalOpenButtonId = 2229;
inline constexpr int kLocalFolderEditId = 2324;
inline constexpr int kLocalSelectAllId = 2230;
inline constexpr int kLocalPackageListId = 2424;
inline constexpr int kLocalInstallButtonId = 2231;
// The line under the list naming the files that are not valid packages.
inline constexpr int kLocalUnusableLineId = 2240;
// "Update every card put in": each card that comes in gets the ticked
// packages at once, without a question, and is ejected when it got them.
inline constexpr int kLocalEveryCardBoxId = 2241;

// The folder of package files that `path` stands for: a folder itself, a
// .zip file its folder (with `anyFile`, any file its folder); empty for
// anything else or a path that does not exist.
QString PackageFolderOf(const QString& path, bool anyFile = false);

class CLocalUpdateView : public CParentView {
  Q_OBJECT

 public:
  // Free bytes of the volume that holds a medium root; nothing when unknown.
  using FreeSpaceSource = std::function<std::optional<uint64_t>(const std::string& root)>;

  CLocalUpdateView(ViewContext& context, int controlId, QWidget* frame);
  // Lets a running worker end on its own: it is never joined here, since it
  // may be waiting for this thread.
  ~CLocalUpdateView() override;

  // Tests give the medium a free space of their choosing.
  void SetFreeSpaceSource(FreeSpaceSource source) { freeSpace_ = std::move(source); }

  bool WorkRunning() const override;
  // Why Install is off before a run (read-only card, too little room), or
  // empty; and the line under the list naming the files that are not
  // valid packages, or empty.
  const QString& refusalText() const { return refusalText_; }
  const QString& unusableText() const { return unusableText_; }
  // Tests wrap the sink the worker reports to (to hold it mid-run, for
  // example); the wrapper gets each event on the worker's threads.
  using EventsFilter =
      std::function<std::shared_ptr<LocalInstallEventSink>(std::shared_ptr<LocalInstallEventSink>)>;
  void SetEventsFilter(EventsFilter filter) { eventsFilter_ = std::move(filter); }

  void FillSerialBox();
  void FillPackageList();
  // Lists the packages of `folder` as a choice in the folder browser does,
  // and keeps it as the folder the browser opens in next time (also in a
  // later start); false while a run goes on or for no folder.
  bool OpenFolder(const QString& folder);
  // The folder last opened, in this start or an earlier one; empty when none.
  static QString LastFolder();
  void UpdateSpaceFigures();

  // True from Install until the worker has ended.
  bool Installing() const { return installing_; }
  // True while a run has seen no progress for stallAfter: the bottom line
  // says that the card does not answer.
  bool Stalled() const { return stalled_; }
  std::chrono::milliseconds stallAfter{30000};
  // A quit was confirmed; the frame closes once the worker has ended.
  bool Quitting() const { return quitting_; }

  void OnSessionEnd(std::chrono::milliseconds bound) override;
  // Why the package of list row `row` was not installed by the last run
  // (empty when it was, or when it was not in it).
  QString FailedCause(int row) const;
  // "Update every card put in" is ticked; the cards it updated since.
  bool EveryCardMode() const;
  int cardsUpdated() const { return cardsUpdated_; }
  // The serial box offers every connected card and that entry is chosen.
  bool AllCardsChosen() const { return allCards_; }

  QString currentFolder;
  QString selectedInfo;
  QString requiredText = QStringLiteral("0 KB");
  QString freeText = QStringLiteral("---");
  uint64_t checkedTotal = 0;
  bool selectAllBusy = false;
  QString chosenSerial;
  QString currentPackage;
  // The phase of the package under way ("Copying"), shown after its name.
  QString currentPhase;

 protected:
  void OnDeviceChanged() override;
  // While a run goes on, asks (string 1401); a Yes stops the package under
  // way at the file being copied (the installer removes its temporary copy
  // and leaves the journal entry), and the frame closes once the worker has
  // ended.
  void OnClose() override;
  void OnDraw(QPainter& painter) override;

  // The folder button: choosing a folder is what comes first.
  QWidget* FirstFocus() override;

 private:
  void OnOpenFolder();
  void OnPackageItemChanged(QListWidgetItem* item);
  void OnSelectAll();
  void OnSerialChange(int index);
  void OnInstall();
  void OnInstallFinished();
  // A card `serial` came in after a finished run: asks whether to install
  // the same packages onto it, and on Yes does.
  void OfferNextCard(const std::string& serial);
  // The number of ticked rows of valid packages.
  int TickedRows() const;
  // Chooses the card `serial` and installs the ticked packages onto it,
  // unless it went or cannot take them.
  void InstallOnto(const std::string& serial);
  // Every card mode: the next card that came in during a run, if still there.
  void StartQueuedCard();
  // Ejects the cards (serial, mount point) after the eject under way, if any.
  void EjectCards(std::vector<std::pair<std::string, std::string>> cards);
  // The list's rows again for the card now chosen; `keepTicks` false leaves
  // every row unticked.
  void RefillPackageList(bool keepTicks);
  // Install is on while nothing runs, a card is there and it can take the
  // ticked packages.
  void UpdateInstallEnabled();
  // Rows of valid packages (the others are greyed and cannot be ticked).
  int PackageRows() const;
  // The run moved on: a stall notice goes.
  void ProgressSeen();
  // True while a worker thread runs (also one already asked to stop).
  bool WorkerRunning() const;
  // Stops the run at the file under way.
  void StopRun();

  // Enables or disables what could change the list under a worker.
  void SetListControlsEnabled(bool enabled);
  const LocalPackage* PackageOf(const QListWidgetItem* item) const;
  // Every event of the worker, on this view's thread, once no question is open.
  void OnWorkerEvent(const LocalInstallEvent& event);
  // The worker has ended with `result`: the view says how the run went.
  void OnWorkerEnded(const LocalInstallResult& result);
  // After the closing pause: the bar back to 0, the buttons on, the message.
  void EndRun();
  void EnableAfterRun();
  // The end message; `answered` once the user has closed it.
  void ShowRunEnd(const LocalInstallResult& result, const std::function<void()>& answered);
  // The bottom line and the rows' marks after the end message.
  void ShowRunSummary(const LocalInstallResult& result);
  void QuitConfirmed();
  // Shows the item as failed (or not) by failedCauses_.
  void MarkFailed(QListWidgetItem* item);

  CBitmapButton* openButton_ = nullptr;
  QLineEdit* folderEdit_ = nullptr;
  QComboBox* serialBox_ = nullptr;
  QCheckBox* selectAllBox_ = nullptr;
  QListWidget* packageList_ = nullptr;
  QLabel* unusableLabel_ = nullptr;
  CBitmapButton* installButton_ = nullptr;
  QProgressBar* progressBar_ = nullptr;

  LocalPackageSource source_;
  FreeSpaceSource freeSpace_;
  EventsFilter eventsFilter_;
  ProgressScale progressScale_;
  bool installing_ = false;
  bool stalled_ = false;
  std::chrono::steady_clock::time_point lastProgress_{};
  QTimer* stallTimer_ = nullptr;  // while installing
  // The serial box's last entry, every connected card, is chosen.
  bool allCards_ = false;
  bool quitting_ = false;  // a quit is confirmed and waits for the worker
  // The running job's cancel hook: set by a confirmed quit.
  std::shared_ptr<std::atomic<bool>> cancel_;
  // Package file name -> cause, of the last run's failures; its short summary.
  std::map<std::string, std::string> failedCauses_;
  QString runStatus_;
  // Why a read-back of the run could read only the computer's cache of the card.
  std::string cacheOnly_;
  QString refusalText_;
  QString unusableText_;
  // The bar counts the run's bytes over all packages: the share of the
  // packages already done, plus the share of the one under way.
  uint64_t barOffset_ = 0;
  uint64_t barPackage_ = 0;
  // The last run's card, and the cards (serial, mount point) its end
  // message was answered Eject for (the eject starts once the worker is done).
  std::string runSerial_;
  std::string runRoot_;
  std::vector<std::pair<std::string, std::string>> ejectAfterRun_;
  // A run with packages has ended since the folder was chosen: its ticks
  // stay for the next card, whichever cards come and go.
  bool runEnded_ = false;
  QCheckBox* everyCardBox_ = nullptr;
  int cardsUpdated_ = 0;
  // Every card mode: serials of cards that came in while a run went on.
  std::vector<std::string> queuedCards_;
  std::vector<std::pair<std::string, std::string>> queuedEjects_;
  CardEjector* ejector_ = nullptr;  // owned by this view
  std::shared_ptr<GuiEventSink<LocalInstallEvent>> events_;
  std::unique_ptr<LocalInstallWorker> worker_;
  // The ended worker's result, held through the closing pause.
  std::optional<LocalInstallResult> endedRun_;
  QTimer* endPause_ = nullptr;  // made at the first run's end
};

}  // namespace zantor
