// The deletion worker and the state it shares with the deletion view: the
// queue of items to remove, the worker's thread slot and stop event, the
// Vehicles folder of the medium and the status line.
//
// One deletion item (a TaskItem) names a vehicle folder (`name`), a version
// folder in it (`version`) and a language code (`language`). Removing it
// deletes, one level deep in that version folder, every file whose upper-cased
// name holds language + ".DAT", ".CAB" or ".INI" after its first character.
// When no language is left in the version (no "*.ini"), the version folder
// goes whole, and the vehicle folder with it once it holds no version. A
// version the medium's journal names as cut midway goes whole at once (its
// languages share its partial files), and its journal entry is cleared.
// The folders are found as the inventory finds them: real folders, never a
// link, each opened below the one above.
//
// Threads: the owner (the view's thread, or the command-line program's main
// thread) calls StartDeleteWorker, RequestStop, the setters and fills
// `deleteQueue`; at most one worker runs per runner. Getters may be called from
// any thread. The destructor asks a running worker to stop after its current
// item and waits for it, so the worker never outlives the runner; `target`
// and `loadString` must outlive the runner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/event_sink.h"
#include "core/task_queue.h"
#include "platform/auto_reset_event.h"
#include "platform/mutex.h"

namespace zantor {

class CGlobalData;

// Status text suffix of a finished item (string resource).
inline constexpr unsigned kDeleteItemDoneString = 219;

// The vehicle folder of the display program; never queued for deletion.
inline constexpr std::string_view kDisplayProgramFolder = "TarnisDisplay";

// Why an item taken by the worker was not (wholly) removed.
enum class DeleteFailure {
  kNone,         // every file of the item went
  kFilesLeft,    // some of its files could not be removed
  kReadOnly,     // the card is read-only: nothing could be removed
  kUnreadable,   // its folder could not be found or listed (the card went?)
  kCardChanged,  // the card is no longer the one the items were chosen on
  kUnsafe,       // a folder on its way is a link, not a folder, or nested too deep
};

struct DeleteOutcome {
  TaskItem item;
  DeleteFailure failure = DeleteFailure::kNone;
  std::string detail;  // what failed, with the path, when known
  bool deleted() const { return failure == DeleteFailure::kNone; }
};

// What the worker reports: the start of a run, each item that went, and the
// run's end, which carries what became of every item it took.
struct DeleteEvent {
  enum class Kind {
    kStarted,
    kItemDone,  // `outcomes`: the item that went
    kFinished,  // every item taken went; `outcomes`: all of them, in order
    kFault,     // the run ended with items not (wholly) removed; `outcomes` as above
  };
  Kind kind = Kind::kStarted;
  std::vector<DeleteOutcome> outcomes{};
};
using DeleteEventSink = EventSink<DeleteEvent>;

class DeletionRunner {
 public:
  using StringLoader = std::function<std::string(unsigned)>;

  // Events go to `sink`; status texts come from `loadString`, which is only
  // called on the owner's thread.
  DeletionRunner(DeleteEventSink& sink, StringLoader loadString);
  // Texts from the loaded language module of `data`.
  DeletionRunner(DeleteEventSink& sink, const CGlobalData& data);
  ~DeletionRunner();
  DeletionRunner(const DeletionRunner&) = delete;
  DeletionRunner& operator=(const DeletionRunner&) = delete;

  // Starts the worker for the queued items. True when a worker runs (started
  // now, or already running: it takes the new items; a stop requested of it
  // before this call is withdrawn). False when no thread could be started.
  bool StartDeleteWorker();

  // Signals `deleteStopEvent`: the worker ends before its next item.
  void RequestStop();

  // True while a worker runs (the thread slot is not "none").
  bool IsRunning() const;
  // Waits at most `bound` for the worker to end; true when none runs.
  bool WaitUntilIdle(std::chrono::milliseconds bound);

  std::string StatusText() const;
  void SetStatusText(std::string text);

  // Drive root of the medium + "Velmora/Vehicles/"; set before each start.
  std::string VehiclesPath() const;
  void SetVehiclesPath(std::string path);

  // The status texts of the items finished by the current (or last) run, in
  // order: the k-th kItemDone of a run belongs to entry k, even when
  // `statusText` has already moved on to a later item.
  std::vector<std::string> FinishedItems() const;

  // What became of each item the current (or last) run took, in order. Items
  // it never took (a stop, a fault) are not listed.
  std::vector<DeleteOutcome> Outcomes() const;

  // Binds the next runs to the card whose root `root` had device id `device`
  // when the items were chosen: an item is removed only while the root
  // still has that id, else it and the rest fail as kCardChanged.
  void BindToCard(std::string root, dev_t device);

  // The device id of `root`, or nothing when it cannot be read.
  static std::optional<dev_t> DeviceOf(const std::string& root);

  // `root` (ending in "/") + "Velmora/Vehicles/", each folder resolved to its
  // letter case on the medium.
  static std::string VehiclesPathFor(const std::string& root);

  // True when the file `fileName` belongs to `language`: the upper-cased name
  // holds language + ".DAT" (else ".CAB", else ".INI") and the first
  // occurrence does not start at the first character.
  static bool IsLanguageFile(std::string_view fileName, std::string_view language);

  TaskQueue deleteQueue;
  AutoResetEvent deleteStopEvent;

 private:
  enum class ItemResult { Done, Fault, FilesLeft, ReadOnly, Unsafe };
  // The vehicle and version folders of an item as the medium spells them
  // (`version` empty: the vehicle has no such version folder).
  struct VersionFolders {
    std::string vehicle;
    std::string version;
  };
  // `interrupted`: a cut install's vehicle folder counts even before its
  // icon arrived.
  static std::optional<VersionFolders> FindVersionFolders(int vehiclesFd,
                                                          const std::filesystem::path& vehiclesPath,
                                                          const TaskItem& item, bool interrupted,
                                                          std::string& error);

  void DeleteWorker();
  // Sets `removedAny` when at least one file went.
  // `detail` says what failed, naming the path, when it can; `removedWhole`
  // is set when the version's folder went.
  static ItemResult RemoveItem(const std::string& vehiclesPath, const TaskItem& item,
                               bool& removedAny, bool& removedWhole, std::string& detail);
  // The thread slot becomes "none" and a late stop is dropped.
  void EndRunLocked() REQUIRES(mutex_);

  DeleteEventSink& target_;
  StringLoader loadString_;

  std::thread deleteThread_;  // joined by the owner's thread only

  mutable Mutex mutex_;
  CondVar idle_;  // with mutex_: running_ became false
  bool running_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;  // the worker has seen a stop request
  bool recheck_ GUARDED_BY(mutex_) = false;   // a start came while running: look again
  bool closing_ GUARDED_BY(mutex_) = false;   // the destructor is waiting for the worker
  std::string statusText_ GUARDED_BY(mutex_);
  std::string vehiclesPath_ GUARDED_BY(mutex_);
  std::string itemDoneSuffix_ GUARDED_BY(mutex_);
  std::vector<std::string> finished_ GUARDED_BY(mutex_);
  std::vector<DeleteOutcome> outcomes_ GUARDED_BY(mutex_);
  std::string boundRoot_ GUARDED_BY(mutex_);  // empty: not bound
  dev_t boundDevice_ GUARDED_BY(mutex_) = 0;
};

}  // namespace zantor
