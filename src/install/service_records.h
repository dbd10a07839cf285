// What the runs write into the service register: one record per package and
// card (installed, failed, interrupted) and per deleted item. A register that
// cannot be written is warned about once; the run goes on.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/service_register.h"
#include "core/task_queue.h"
#include "install/installer.h"
#include "install/local_install_worker.h"
#include "install/local_source.h"
#include "install/run_outcome.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace zantor {

// Words why a package failed, as the run's end message does.
using FailureText = std::function<std::string(const InstallFailure&)>;
// Told once when the register cannot take a record (may be empty).
using RegisterWarning = std::function<void(const std::string&)>;

// Name, version and language of a package file "name_version_language.zip";
// a file named otherwise keeps its stem as the name.
void SplitPackageName(const std::string& fileName, std::string& name, std::string& version,
                      std::string& language);

// Hashes package files (SHA-256) on a thread of its own, in the order they
// are queued, so a package's hash is worked out while it installs and is
// ready when its record is written. The destructor stops the hash under way
// and waits for the thread.
class PackageHasher {
 public:
  PackageHasher() = default;
  ~PackageHasher();
  PackageHasher(const PackageHasher&) = delete;
  PackageHasher& operator=(const PackageHasher&) = delete;

  // Hashes `file` soon (once; a file already queued or hashed is left).
  void Queue(const std::string& file);
  // The hash of `file`: waits for it when queued, else works it out here.
  std::string Get(const std::string& file);

 private:
  // Shared with the thread; it reads only this.
  struct State {
    Mutex mutex;
    CondVar changed;
    std::deque<std::string> queued GUARDED_BY(mutex);
    std::string hashing GUARDED_BY(mutex);  // the file the thread is on
    std::map<std::string, std::string> hashes GUARDED_BY(mutex);
    bool stop GUARDED_BY(mutex) = false;
    std::atomic<bool> stopping{false};  // read while hashing, without the lock
  };
  static void Loop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

class CardRecorder {
 public:
  // `source`: the folder or the server host; `verify`: the install reads
  // each package back from the card.
  CardRecorder(std::string source, bool verify, int codePage, FailureText failureText = {},
               RegisterWarning warn = {});

  // Notes a card's device version and what it holds before the run, so a
  // record tells a reinstall and the version before.
  void Before(const std::string& serial, const std::string& root);

  // One package on one card: `failure` kNone is installed, kCancelled
  // interrupted (or not tried when the card went).
  void LocalPackageDone(const LocalCard& card, const LocalPackage& package,
                        const InstallFailure& failure, bool interrupted);

  // One package of an online update: `cause` empty when it was installed.
  void OnlinePackageDone(const std::string& serial, const std::string& root,
                         const std::string& name, const std::string& version,
                         const std::string& language, const std::string& file, const char* result,
                         const std::string& cause);

  // Begins hashing `file` (a package about to be installed) on the
  // recorder's own thread, so its record does not wait for the hash.
  void Prefetch(const std::string& file) { hasher_.Queue(file); }

 private:
  struct CardState {
    std::string version;
    std::set<std::string> held;  // "vehicle/version", lower case
  };
  void Write(ServiceRecord record, const std::string& root, const std::string& file);

  ServiceRegister register_;
  const FailureText failureText_;
  const RegisterWarning warn_;
  const std::string source_;
  const bool verify_;
  const int codePage_;
  std::map<std::string, CardState> before_;
  bool warned_ = false;
  PackageHasher hasher_;  // last: its thread ends before the rest goes
};

// The causes in the words of the language module, as the views' end
// messages name them (`loadString` is called here, once per cause, so the
// result may be used on any thread).
FailureText CauseWords(const StringLookup& loadString);

// A sink that writes a record per package and card of the local run `job`
// (made before the worker starts), then hands every event on to `next` (may
// be null); the source is each package's folder. `interrupted` tells a
// stopped package from one whose card went. Each package is hashed while it
// installs (the first from the start, each next one once the one before has
// its records); the hashing thread ends with the sink.
std::shared_ptr<LocalInstallEventSink> RecordLocalRun(
    const LocalInstallJob& job, std::shared_ptr<LocalInstallEventSink> next, int codePage,
    std::function<bool()> interrupted, FailureText failureText, RegisterWarning warn = {});

// The outcome of a deletion run, one record per item.
void RecordDeletions(const std::string& serial, const std::string& root, int codePage,
                     const std::vector<TaskItem>& items, const std::vector<bool>& deleted,
                     const std::vector<std::string>& reasons, const RegisterWarning& warn = {});

}  // namespace zantor
