// What the online engine's workers report, each event with its cause: the
// login and list worker's statuses, the download worker's and the install
// worker's progress per row of the software table, and the end of every
// worker's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/event_sink.h"
#include "core/task_queue.h"
#include "install/installer.h"
#include "online/failure_reason.h"

namespace zantor {

struct LoginEvent {
  // NET_LOGGED_IN, NET_LIST_REQUESTED, NET_LIST_READY, or a failure (< 0).
  int32_t code = 0;
  int32_t subCode = 0;  // LOGIN_* of NET_LOGIN_FAILED
  // A failure's cause, naming the server or the proxy, when the code alone
  // does not tell it; empty otherwise.
  Reason reason{};
  // NET_LIST_READY: the server's offers for the medium, in its order.
  std::vector<TaskItem> offers{};
};

struct DownloadEvent {
  enum class Kind {
    kStarted,            // an attempt at `row` begins
    kSized,              // the server answered: `size` bytes, `bytes` of them present already
    kProgress,           // `bytes` of the package present so far
    kDownloaded,         // complete, handed to the install worker
    kAlreadyDownloaded,  // a complete copy in the DownLoad folder is used
    kFailed,             // the attempt failed, or the package was given up (`reason`)
    kAllDone,            // the queue is empty: no more downloads in this run
    kFault,              // the worker gave up on an unexpected error
  };
  Kind kind = Kind::kStarted;
  int64_t row = -1;
  int64_t size = 0;
  int64_t bytes = 0;
  Reason reason{};
};

struct InstallEvent {
  enum class Kind {
    kStarted,     // the package of `row` is being installed
    kTotal,       // `value`: the bytes the package writes
    kFileCopied,  // `value`: the bytes of a file just written (-1: none)
    kStage,       // `value`: the phase times 1000 plus the percent done
    kInstalled,
    kFailed,   // `failure`: the installer's account (none: the header is damaged)
    kAllDone,  // the worker ended; `value` is INSTALLS_END_*
  };
  Kind kind = Kind::kStarted;
  int64_t row = -1;
  int64_t value = 0;
  std::optional<InstallFailure> failure{};
  // kInstalled, kFailed: why the files could be read back only from the
  // computer's cache of the card; empty when the read-back read the card.
  std::string cacheOnlyCheck{};
};

// A worker's thread is done (also one that was stopped): the last event of
// every run, delivered after all it held is gone.
struct WorkerEnded {};

using OnlineEvent = std::variant<LoginEvent, DownloadEvent, InstallEvent, WorkerEnded>;
using OnlineEventSink = EventSink<OnlineEvent>;

// The status of a table row an event reports (ITEM_*), or none.
std::optional<int32_t> ItemStatusOf(const OnlineEvent& event);

}  // namespace zantor
