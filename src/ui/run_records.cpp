#include "ui/run_records.h"

#include <utility>

#include "install/service_records.h"
#include "online/net_run.h"
#include "online/update_engine.h"

namespace zantor {

RecordWriter::~RecordWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RecordWriter::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  changed_.notify_all();
  // Only the owner's thread posts: no second thread can start here.
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
}

void RecordWriter::Drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

void RecordWriter::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // What was handed over before the end is still written.
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    job();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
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
  // The program ends without unwinding: what was handed over goes first.
  writer_.Drain();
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
