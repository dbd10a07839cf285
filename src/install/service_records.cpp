#include "install/service_records.h"

#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/device_config.h"
#include "platform/codepage.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

void WarnOnce(const RegisterWarning& warn, bool& warned, const std::string& error) {
  if (warned || !warn) return;
  warned = true;
  warn("the service register could not take the record: " + error);
}

}  // namespace

void SplitPackageName(const std::string& fileName, std::string& name, std::string& version,
                      std::string& language) {
  const std::string stem = fs::path(fileName).stem().string();
  const size_t last = stem.rfind('_');
  const size_t middle =
      last == std::string::npos || last == 0 ? std::string::npos : stem.rfind('_', last - 1);
  if (middle == std::string::npos || middle == 0) {
    name = stem;
    version.clear();
    language.clear();
    return;
  }
  name = stem.substr(0, middle);
  version = stem.substr(middle + 1, last - middle - 1);
  language = stem.substr(last + 1);
}

PackageHasher::~PackageHasher() {
  {
    MutexLock lock(state_->mutex);
    state_->stop = true;
    state_->stopping = true;
    state_->changed.NotifyAll();
  }
  if (thread_.joinable()) thread_.join();
}

void PackageHasher::Loop(const std::shared_ptr<State>& state) {
  pthread_setname_np(pthread_self(), "zantor-hash");
  const auto stopping = [&state] { return state->stopping.load(); };
  for (;;) {
    std::string file;
    {
      MutexLock lock(state->mutex);
      while (!state->stop && state->queued.empty()) state->changed.Wait(state->mutex);
      if (state->stop) return;
      file = std::move(state->queued.front());
      state->queued.pop_front();
      state->hashing = file;
    }
    std::string hash = FileSha256(file, stopping);
    MutexLock lock(state->mutex);
    state->hashing.clear();
    if (state->stop) return;
    state->hashes.emplace(file, std::move(hash));
    state->changed.NotifyAll();
  }
}

void PackageHasher::Queue(const std::string& file) {
  {
    MutexLock lock(state_->mutex);
    if (state_->hashes.contains(file) || state_->hashing == file ||
        std::find(state_->queued.begin(), state_->queued.end(), file) != state_->queued.end())
      return;
    state_->queued.push_back(file);
    state_->changed.NotifyAll();
  }
  if (thread_.joinable()) return;
  try {
    thread_ = std::thread([state = state_] { Loop(state); });
  } catch (const std::system_error&) {
    // No thread: each record hashes its package itself.
    MutexLock lock(state_->mutex);
    state_->queued.clear();
  }
}

std::string PackageHasher::Get(const std::string& file) {
  {
    MutexLock lock(state_->mutex);
    for (;;) {
      const auto found = state_->hashes.find(file);
      if (found != state_->hashes.end()) return found->second;
      if (state_->hashing != file) {
        // Not begun (the thread is on another file, or has none): here.
        const auto queued = std::find(state_->queued.begin(), state_->queued.end(), file);
        if (queued != state_->queued.end()) state_->queued.erase(queued);
        break;
      }
      state_->changed.Wait(state_->mutex);
    }
  }
  std::string hash = FileSha256(file);
  MutexLock lock(state_->mutex);
  return state_->hashes.emplace(file, std::move(hash)).first->second;
}

CardRecorder::CardRecorder(std::string source, bool verify, int codePage, FailureText failureText,
                           RegisterWarning warn)
    : failureText_(std::move(failureText)),
      warn_(std::move(warn)),
      source_(std::move(source)),
      verify_(verify),
      codePage_(codePage) {}

void CardRecorder::Before(const std::string& serial, const std::string& root) {
  CardState state;
  state.version = ReadDeviceConfig(root, codePage_).version;
  std::error_code ec;
  for (const fs::directory_entry& vehicle :
       fs::directory_iterator(fs::path(root) / "Velmora" / "Vehicles", ec)) {
    std::error_code inner;
    for (const fs::directory_entry& version : fs::directory_iterator(vehicle.path(), inner))
      state.held.insert(
          Lower(vehicle.path().filename().string() + "/" + version.path().filename().string()));
  }
  before_[serial] = std::move(state);
}

void CardRecorder::Write(ServiceRecord record, const std::string& root, const std::string& file) {
  const auto before = before_.find(record.serial);
  if (before != before_.end()) {
    record.versionBefore = before->second.version;
    const bool held =
        before->second.held.contains(Lower(record.package + "/" + record.packageVersion));
    record.action = held ? record_action::kReinstall : record_action::kInstall;
  } else {
    record.action = record_action::kInstall;
  }
  record.versionAfter = ReadDeviceConfig(root, codePage_).version;
  if (record.versionBefore.empty()) record.versionBefore = record.versionAfter;
  std::error_code ec;
  record.size = fs::is_regular_file(file, ec) ? fs::file_size(file, ec) : 0;
  if (ec) record.size = 0;
  record.sha256 = hasher_.Get(file);
  if (record.source.empty()) record.source = source_;
  if (record.readBack.empty())
    record.readBack = verify_ && record.result == record_result::kInstalled ? "card" : "none";
  if (!register_.Add(std::move(record))) WarnOnce(warn_, warned_, register_.error());
}

void CardRecorder::LocalPackageDone(const LocalCard& card, const LocalPackage& package,
                                    const InstallFailure& failure, bool interrupted) {
  ServiceRecord record;
  record.serial = card.serial;
  SplitPackageName(package.path.filename().string(), record.package, record.packageVersion,
                   record.language);
  // A file named otherwise: its header's info text is the version.
  if (record.packageVersion.empty()) record.packageVersion = package.infoText;
  if (failure.error == InstallError::kNone) {
    record.result = record_result::kInstalled;
  } else if (failure.error == InstallError::kCancelled) {
    record.result = interrupted ? record_result::kInterrupted : record_result::kFailed;
    record.cause = interrupted ? "interrupted" : "not tried (the card is gone)";
  } else {
    record.result = record_result::kFailed;
    record.cause = failureText_ ? failureText_(failure) : std::string();
  }
  // A failed read-back did check the card.
  if (failure.error != InstallError::kNone && verify_ &&
      CauseOf(failure) == FailureCause::kBadReadBack)
    record.readBack = "card";
  if (record.source.empty()) record.source = package.path.parent_path().string();
  Write(std::move(record), card.root, package.path.string());
}

void CardRecorder::OnlinePackageDone(const std::string& serial, const std::string& root,
                                     const std::string& name, const std::string& version,
                                     const std::string& language, const std::string& file,
                                     const char* result, const std::string& cause) {
  ServiceRecord record;
  record.serial = serial;
  record.package = name;
  record.packageVersion = version;
  record.language = language;
  record.result = result;
  record.cause = cause;
  Write(std::move(record), root, file);
}

FailureText CauseWords(const StringLookup& loadString) {
  std::map<FailureCause, std::string> words;
  for (FailureCause cause :
       {FailureCause::kReadOnly, FailureCause::kCardFull, FailureCause::kCardRemoved,
        FailureCause::kDamaged, FailureCause::kBadReadBack, FailureCause::kDownloadFailed,
        FailureCause::kNotTried, FailureCause::kInstallStopped, FailureCause::kOther})
    words[cause] = loadString(CauseStringId(cause));
  return [words = std::move(words)](const InstallFailure& failure) {
    const auto word = words.find(CauseOf(failure));
    return word != words.end() ? word->second : std::string();
  };
}

namespace {

class RecordingSink : public LocalInstallEventSink {
 public:
  RecordingSink(std::unique_ptr<CardRecorder> recorder, std::vector<std::string> files,
                std::function<bool()> interrupted, std::shared_ptr<LocalInstallEventSink> next)
      : recorder_(std::move(recorder)),
        files_(std::move(files)),
        interrupted_(std::move(interrupted)),
        next_(std::move(next)) {}

  void Deliver(LocalInstallEvent event) override {
    if (const auto* done = std::get_if<LocalCardPackageDone>(&event)) {
      // The next package begins once this one has its records.
      const auto at = std::find(files_.begin(), files_.end(), done->package.path.string());
      if (at != files_.end() && at + 1 != files_.end()) recorder_->Prefetch(*(at + 1));
      recorder_->LocalPackageDone(done->card, done->package, done->failure,
                                  interrupted_ && interrupted_());
    }
    if (next_) next_->Deliver(std::move(event));
  }

 private:
  const std::unique_ptr<CardRecorder> recorder_;
  const std::vector<std::string> files_;
  const std::function<bool()> interrupted_;
  const std::shared_ptr<LocalInstallEventSink> next_;
};

}  // namespace

std::shared_ptr<LocalInstallEventSink> RecordLocalRun(
    const LocalInstallJob& job, std::shared_ptr<LocalInstallEventSink> next, int codePage,
    std::function<bool()> interrupted, FailureText failureText, RegisterWarning warn) {
  auto recorder = std::make_unique<CardRecorder>(std::string(), job.verify, codePage,
                                                 std::move(failureText), std::move(warn));
  if (job.cards.empty()) recorder->Before(job.deviceSerial, job.deviceRoot);
  for (const LocalCard& card : job.cards) recorder->Before(card.serial, card.root);
  std::vector<std::string> files;
  for (const LocalPackage& package : job.packages) files.push_back(package.path.string());
  if (!files.empty()) recorder->Prefetch(files.front());
  return std::make_shared<RecordingSink>(std::move(recorder), std::move(files),
                                         std::move(interrupted), std::move(next));
}

void RecordDeletions(const std::string& serial, const std::string& root, int codePage,
                     const std::vector<TaskItem>& items, const std::vector<bool>& deleted,
                     const std::vector<std::string>& reasons, const RegisterWarning& warn) {
  ServiceRegister serviceRegister;
  const std::string version = ReadDeviceConfig(root, codePage).version;
  bool warned = false;
  for (size_t i = 0; i < items.size(); ++i) {
    ServiceRecord record;
    record.serial = serial;
    record.versionBefore = record.versionAfter = version;
    record.action = record_action::kDelete;
    record.package = items[i].name;
    record.packageVersion = items[i].version;
    record.language = items[i].language;
    record.source = root;
    record.result = deleted[i] ? record_result::kDeleted : record_result::kFailed;
    if (!deleted[i]) record.cause = reasons[i];
    record.readBack = "none";
    if (!serviceRegister.Add(std::move(record))) WarnOnce(warn, warned, serviceRegister.error());
  }
}

}  // namespace zantor
