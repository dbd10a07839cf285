// The service register's records of the online and deletion views' runs,
// built by the same recorder as the command-line program's. Hashing a
// package takes time (a large package is read whole), so an online run's
// records are written on a thread of their own, in order; the GUI thread
// only hands them over.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/task_queue.h"
#include "install/run_outcome.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "removal/delete_worker.h"

namespace zantor {

class CardRecorder;
class NetRun;
class UpdateEngine;

// Runs the jobs handed to it one after another on its own thread, started
// by the first job. A job that waits on a card (a paused or dying one) must
// not hold up the GUI thread: the destructor waits a moment for what was
// handed over, then leaves the thread to finish it on its own.
class RecordWriter {
 public:
  RecordWriter() = default;
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  void Post(std::function<void()> job);
  // True when every job posted so far has run.
  bool Idle() const;
  // Blocks until every job posted so far has run.
  void Drain();
  // `notify` is called on the writer's thread each time it has run every job
  // posted so far, so that a wait for Idle needs no polling.
  void OnDrained(std::function<void()> notify);

 private:
  // Shared with the thread, which may outlive the writer.
  struct State {
    mutable Mutex mutex;
    CondVar changed;
    std::deque<std::function<void()>> jobs GUARDED_BY(mutex);
    bool busy GUARDED_BY(mutex) = false;
    bool stopping GUARDED_BY(mutex) = false;
    std::function<void()> drained GUARDED_BY(mutex);
    bool Idle() const REQUIRES(mutex) { return jobs.empty() && !busy; }
  };
  static void Loop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

// The records of the online view's runs onto one card: one per package and
// outcome, written as each package comes to its end.
class NetRunRecords {
 public:
  NetRunRecords();
  ~NetRunRecords();
  NetRunRecords(const NetRunRecords&) = delete;
  NetRunRecords& operator=(const NetRunRecords&) = delete;

  // A new run of `engine` onto the card at `root`: what the card holds now
  // tells an install from a reinstall and gives the version before.
  // `loadString` words the causes as the end message does (called on the
  // caller's thread only).
  void Begin(const std::string& serial, const std::string& root, const UpdateEngine& engine,
             StringLookup loadString, int codePage);
  // Writes the record of each package of `run` that has come to its end
  // since the last call: installed, or failed installing. `ended`: the run
  // is over, so a package given up or never tried is failed too.
  void Update(const NetRun& run, bool ended);
  // A confirmed quit stops the run: the package being installed is recorded
  // as interrupted. The program ends once Idle (or its wait is over).
  void Quit(const NetRun& run);
  // Every record handed over is written.
  bool Idle() const { return writer_.Idle(); }
  // Blocks until every record handed over is written.
  void Drain() { writer_.Drain(); }
  // Called on the writer's thread whenever every record handed over is written.
  void OnWritten(std::function<void()> notify) { writer_.OnDrained(std::move(notify)); }

 private:
  StringLookup loadString_;
  std::shared_ptr<CardRecorder> recorder_;  // of the run; used only by the writer after Begin
  std::string serial_;
  std::string root_;
  std::string downloadFolder_;
  std::vector<bool> written_;  // per package of the run: its end is recorded
  RecordWriter writer_;
};

// The records of one deletion run: `outcomes` the items the worker took,
// `notTried` those it never got to. `reason` words a failure as the end
// message does; `notTriedReason` is the words for an item not tried. Written
// at once: a deletion record needs no hash.
void RecordDeleteRun(const std::string& serial, const std::string& root, int codePage,
                     const std::vector<DeleteOutcome>& outcomes,
                     const std::vector<TaskItem>& notTried,
                     const std::function<std::string(DeleteFailure)>& reason,
                     const std::string& notTriedReason);

}  // namespace zantor
