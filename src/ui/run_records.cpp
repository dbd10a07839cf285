#include "ui/run_records.h"

#include <chrono>
#include <utility>

#include "install/service_records.h"
#include "online/net_run.h"
#include "online/update_engine.h"

namespace zantor {

namespace {

// How long the destructor waits for the records handed over.
constexpr auto kWriterEndWait = std::chrono::seconds(1);

}  // namespace

RecordWriter::~RecordWriter() {
  bool done = false;
  {
    MutexLock lock(state_->mutex);
    state_->stopping = true;
    state_->changed.NotifyAll();
    const auto deadline = std::chrono::steady_clock::now() + kWriterEndWait;
    while (!state_->Idle() && state_->changed.WaitUntil(state_->mutex, deadline)) {
    }
    done = state_->Idle();
  }
  if (!thread_.joinable()) return;
  // The thread ends by itself once its jobs are done; it holds the state.
  if (done) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void RecordWriter::Post(std::function<void()> job) {
  {
    MutexLock lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  state_->changed.NotifyAll();
  // Only the owner's thread posts: no second thread can start here.
  if (!thread_.joinable()) thread_ = std::thread([state = state_] { Loop(state); });
}

bool RecordWriter::Idle() const {
  MutexLock lock(state_->mutex);
  return state_->Idle();
}

void RecordWriter::Drain() {
  MutexLock lock(state_->mutex);
  while (!state_->Idle()) state_->changed.Wait(state_->mutex);
}

void RecordWriter::Loop(const std::shared_ptr<State>& state) {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(state->mutex);
      while (!state->stopping && state->jobs.empty()) state->changed.Wait(state->mutex);
      // What was handed over before the end is still written.
      if (state->jobs.empty()) return;
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
      state->busy = true;
    }
    job();
    // The job's captures go here, outside the lock.
    job = nullptr;
    std::function<void()> drained;
    {
      MutexLock lock(state->mutex);
      state->busy = false;
      state->changed.NotifyAll();
      if (state->jobs.empty()) drained = state->drained;
    }
    // Outside the lock: the hook may hand work to another thread.
    if (drained) drained();
  }
}

void RecordWriter::OnDrained(std::function<void()> notify) {
  MutexLock lock(state_->mutex);
  state_->drained = std::move(notify);
}

NetRunRecords::NetRunRecords() = default;

NetRunRecords::~NetRunRecords() = default;

void NetRunRecords::Begin(const std::string& serial, const std::string& root,
                          const UpdateEngine& engine, StringLookup loadString, int codePage) {
  // The causes are worded on this thread, as each package ends.
  recorder_ = std::make_shared<CardRecorder>(engine.settings().host,
                                             engine.settings().verifyInstalls, codePage);
  recorder_->Before(serial, root);
  loadString_ = std::move(loadString);
  serial_ = serial;
  root_ = root;
  downloadFolder_ = engine.downloadFolder();
  written_.clear();
}

void NetRunRecords::Update(const NetRun& run, bool ended) {
  if (!recorder_) return;
  const std::vector<RunPackage>& packages = run.packages();
  written_.resize(packages.size(), false);
  for (size_t i = 0; i < packages.size(); ++i) {
    const RunPackage& p = packages[i];
    const bool installed = p.state == PackageState::kInstalled;
    const bool installFailed = p.state == PackageState::kInstallFailed;
    const bool over = installed || installFailed || ended;
    // A package queued again (a retry) gets a record of its next end too.
    if (!over) {
      written_[i] = false;
      continue;
    }
    if (written_[i]) continue;
    written_[i] = true;
    std::string cause;
    if (!installed) {
      // A package the run never got to was stopped before it was tried.
      const bool failed = installFailed || p.state == PackageState::kDownloadFailed;
      cause = loadString_(CauseStringId(failed ? p.cause : FailureCause::kNotTried));
      if (failed && !p.detail.empty()) cause += " (" + p.detail + ")";
    }
    const std::string file = downloadFolder_ + p.name + "_" + p.version + "_" + p.language + ".Zip";
    writer_.Post([recorder = recorder_, serial = serial_, root = root_, p, file, installed,
                  cause = std::move(cause)] {
      recorder->OnlinePackageDone(serial, root, p.name, p.version, p.language, file,
                                  installed ? record_result::kInstalled : record_result::kFailed,
                                  cause);
    });
  }
}

void NetRunRecords::Quit(const NetRun& run) {
  if (recorder_) {
    const std::vector<RunPackage>& packages = run.packages();
    written_.resize(packages.size(), false);
    for (size_t i = 0; i < packages.size(); ++i) {
      const RunPackage& p = packages[i];
      if (written_[i] || p.state != PackageState::kInstalling) continue;
      written_[i] = true;
      const std::string file =
          downloadFolder_ + p.name + "_" + p.version + "_" + p.language + ".Zip";
      writer_.Post([recorder = recorder_, serial = serial_, root = root_, p, file] {
        recorder->OnlinePackageDone(serial, root, p.name, p.version, p.language, file,
                                    record_result::kInterrupted, "interrupted");
      });
    }
  }
}

void RecordDeleteRun(const std::string& serial, const std::string& root, int codePage,
                     const std::vector<DeleteOutcome>& outcomes,
                     const std::vector<TaskItem>& notTried,
                     const std::function<std::string(DeleteFailure)>& reason,
                     const std::string& notTriedReason) {
  std::vector<TaskItem> items;
  std::vector<bool> deleted;
  std::vector<std::string> reasons;
  for (const DeleteOutcome& outcome : outcomes) {
    items.push_back(outcome.item);
    deleted.push_back(outcome.deleted());
    reasons.push_back(outcome.deleted() ? std::string() : reason(outcome.failure));
  }
  for (const TaskItem& item : notTried) {
    items.push_back(item);
    deleted.push_back(false);
    reasons.push_back(notTriedReason);
  }
  if (!items.empty()) RecordDeletions(serial, root, codePage, items, deleted, reasons);
}

}  // namespace zantor
