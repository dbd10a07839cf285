#include "removal/delete_worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <system_error>

#include "core/global_data.h"
#include "core/messages.h"
#include "platform/codepage.h"
#include "platform/directory.h"
#include "platform/volume.h"

namespace zantor {
namespace {

// One folder name of an item: anything that could step out of the Vehicles
// folder (separators, "..", ".") or name it (empty) is refused.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// `base` / each of `names`, every component spelt as the listing of its
// folder spells it: an exact match first, else the smallest name equal without
// regard to case; a name not found is kept as given. Taken from the listing
// rather than from a lookup, since a case-insensitive file system answers a
// lookup in any spelling and the kernel then caches the entry under that one.
std::filesystem::path ResolveOnMedium(std::filesystem::path base,
                                      std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    std::optional<std::string> found;
    for (DirEntry& entry : ListDirectory(base)) {
      if (entry.name == name) {
        found = std::move(entry.name);
        break;
      }
      if (EqualsNoCase(entry.name, name) && (!found || entry.name < *found)) {
        found = std::move(entry.name);
      }
    }
    base /= found ? *found : std::string(name);
  }
  return base;
}

struct ListedFile {
  std::string name;
  bool isDirectory = false;
  bool isRegular = false;
};

// Closes the listing however the removal ends.
struct DirCloser {
  DIR* dir;
  ~DirCloser() {
    if (dir) closedir(dir);
  }
};

}  // namespace

DeletionRunner::DeletionRunner(MessageTarget& target, StringLoader loadString)
    : target_(target), loadString_(std::move(loadString)) {}

DeletionRunner::DeletionRunner(MessageTarget& target, const CGlobalData& data)
    : DeletionRunner(target, [&data](unsigned id) { return data.LoadString(id); }) {}

DeletionRunner::~DeletionRunner() {
  {
    MutexLock lock(mutex_);
    closing_ = true;
  }
  deleteStopEvent.Set();
  if (deleteThread_.joinable()) deleteThread_.join();
}

bool DeletionRunner::StartDeleteWorker() {
  try {
    std::string suffix = loadString_ ? loadString_(kDeleteItemDoneString) : std::string();
    {
      MutexLock lock(mutex_);
      itemDoneSuffix_ = std::move(suffix);
      if (running_) {
        // The owner wants the new items removed: a stop asked of this worker
        // earlier (for example when the medium changed) would otherwise end
        // it with DELETE_FINISHED and leave them undone.
        deleteStopEvent.TryWait();
        stopping_ = false;
        recheck_ = true;
        return true;
      }
    }
    // The previous worker has already left its loop; only its return is left.
    if (deleteThread_.joinable()) deleteThread_.join();
    {
      MutexLock lock(mutex_);
      deleteStopEvent.TryWait();  // a stop asked while nothing ran means nothing now
      stopping_ = false;
      recheck_ = false;
      finished_.clear();
      outcomes_.clear();
      running_ = true;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        deleteThread_ = std::thread([this] { DeleteWorker(); });
        return true;
      } catch (const std::system_error&) {
      }
    }
    MutexLock lock(mutex_);
    running_ = false;
    return false;
  } catch (...) {
    return false;
  }
}

void DeletionRunner::RequestStop() { deleteStopEvent.Set(); }

bool DeletionRunner::IsRunning() const {
  MutexLock lock(mutex_);
  return running_;
}

bool DeletionRunner::WaitUntilIdle(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  MutexLock lock(mutex_);
  while (running_) {
    if (!idle_.WaitUntil(mutex_, deadline)) return !running_;
  }
  return true;
}

std::string DeletionRunner::StatusText() const {
  MutexLock lock(mutex_);
  return statusText_;
}

void DeletionRunner::SetStatusText(std::string text) {
  MutexLock lock(mutex_);
  statusText_ = std::move(text);
}

std::string DeletionRunner::VehiclesPath() const {
  MutexLock lock(mutex_);
  return vehiclesPath_;
}

void DeletionRunner::SetVehiclesPath(std::string path) {
  MutexLock lock(mutex_);
  vehiclesPath_ = std::move(path);
}

std::vector<std::string> DeletionRunner::FinishedItems() const {
  MutexLock lock(mutex_);
  return finished_;
}

std::vector<DeleteOutcome> DeletionRunner::Outcomes() const {
  MutexLock lock(mutex_);
  return outcomes_;
}

void DeletionRunner::BindToCard(std::string root, dev_t device) {
  MutexLock lock(mutex_);
  boundRoot_ = std::move(root);
  boundDevice_ = device;
}

std::optional<dev_t> DeletionRunner::DeviceOf(const std::string& root) {
  struct stat st {};
  if (root.empty() || ::stat(root.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

std::string DeletionRunner::VehiclesPathFor(const std::string& root) {
  std::string path = ResolveOnMedium(root, {"Velmora", "Vehicles"}).string();
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

bool DeletionRunner::IsLanguageFile(std::string_view fileName, std::string_view language) {
  std::string upper(fileName);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view kind : {".DAT", ".CAB", ".INI"}) {
    std::string pattern(language);
    pattern += kind;
    const size_t at = upper.find(pattern);
    if (at != std::string::npos && at != 0) return true;
  }
  return false;
}

void DeletionRunner::EndRunLocked() {
  running_ = false;
  idle_.NotifyAll();
  stopping_ = false;
  recheck_ = false;
  // A stop that came after the last look must not stop the next run.
  deleteStopEvent.TryWait();
}

void DeletionRunner::DeleteWorker() {
  int32_t last = DELETE_FINISHED;
  // Media written to since their last flush.
  std::vector<std::string> unflushed;
  auto flush = [&unflushed] {
    bool ok = true;
    for (const std::string& path : unflushed) ok = SyncFileSystem(path) && ok;
    unflushed.clear();
    return ok;
  };
  try {
    target_.Post(WM_DELETE_STATUS, DELETE_STARTED, 0);
    for (;;) {
      const bool empty = deleteQueue.IsEmpty();
      bool end = false;
      std::string vehiclesPath;
      std::string boundRoot;
      dev_t boundDevice = 0;
      {
        MutexLock lock(mutex_);
        if (deleteStopEvent.TryWait()) stopping_ = true;
        end = stopping_ || closing_ || empty;
        if (end && recheck_) {
          // Items may have been queued after our look at the queue.
          recheck_ = false;
          continue;
        }
        if (end && unflushed.empty()) {
          EndRunLocked();
          break;
        }
        vehiclesPath = vehiclesPath_;
        boundRoot = boundRoot_;
        boundDevice = boundDevice_;
      }
      if (end) {
        // A run reports success only once its removals reached the medium.
        if (!flush()) {
          last = DELETE_FAULT;
          MutexLock lock(mutex_);
          EndRunLocked();
          break;
        }
        continue;
      }

      TaskItem item;
      if (!deleteQueue.Take(item)) continue;
      if (!boundRoot.empty() && DeviceOf(boundRoot) != boundDevice) {
        // Another card (or none) where the items were chosen: nothing of it
        // is touched, and the rest stays undone.
        flush();
        last = DELETE_FAULT;
        MutexLock lock(mutex_);
        outcomes_.push_back({item, DeleteFailure::kCardChanged});
        EndRunLocked();
        break;
      }
      bool removedAny = false;
      const ItemResult result = RemoveItem(vehiclesPath, item, removedAny);
      if (removedAny &&
          std::find(unflushed.begin(), unflushed.end(), vehiclesPath) == unflushed.end()) {
        unflushed.push_back(vehiclesPath);
      }
      if (result == ItemResult::Fault) {
        flush();
        last = DELETE_FAULT;
        MutexLock lock(mutex_);
        outcomes_.push_back({item, DeleteFailure::kUnreadable});
        EndRunLocked();
        break;
      }
      if (result != ItemResult::Done) {
        // Files of it are still there: it is not deleted, and the run does
        // not end as a success; the next item is still tried.
        last = DELETE_FAULT;
        MutexLock lock(mutex_);
        outcomes_.push_back({item, result == ItemResult::ReadOnly ? DeleteFailure::kReadOnly
                                                                  : DeleteFailure::kFilesLeft});
        continue;
      }
      {
        MutexLock lock(mutex_);
        statusText_ = item.name + "_" + item.version + "_" + item.language + itemDoneSuffix_;
        finished_.push_back(statusText_);
        outcomes_.push_back({item, DeleteFailure::kNone});
      }
      target_.Post(WM_DELETE_STATUS, DELETE_ITEM_DONE, 0);
    }
  } catch (...) {
    // Memory ran out, or the system refused a lock: end the run as failed.
    last = DELETE_FAULT;
    try {
      flush();
      MutexLock lock(mutex_);
      EndRunLocked();
    } catch (...) {
    }
  }
  try {
    target_.Post(WM_DELETE_STATUS, last, 0);
  } catch (...) {
  }
}

DeletionRunner::ItemResult DeletionRunner::RemoveItem(const std::string& vehiclesPath,
                                                      const TaskItem& item, bool& removedAny) {
  if (vehiclesPath.empty() || vehiclesPath.front() != '/' || !IsPlainName(item.name) ||
      !IsPlainName(item.version) || item.language.empty() ||
      item.language.find('\0') != std::string::npos) {
    return ItemResult::Fault;
  }
  // The inventory lower-cases vehicle names: find the folders as they are spelt
  // on the medium, as a FAT medium would by itself.
  const std::filesystem::path folder = ResolveOnMedium(vehiclesPath, {item.name, item.version});

  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ItemResult::Fault;
  DirCloser closer{fdopendir(fd)};
  if (!closer.dir) {
    close(fd);
    return ItemResult::Fault;
  }

  // Read the whole listing first: removing entries while reading it makes some
  // file systems (FUSE ones among them) skip entries.
  std::vector<ListedFile> files;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(closer.dir);
    if (!entry) {
      if (errno != 0) return ItemResult::Fault;
      break;
    }
    ListedFile file;
    file.name = entry->d_name;
    if (file.name.empty() || file.name.front() == '.') continue;  // also "." and ".."
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        file.isDirectory = S_ISDIR(st.st_mode);
        file.isRegular = S_ISREG(st.st_mode);
      }
    } else {
      file.isDirectory = entry->d_type == DT_DIR;
      file.isRegular = entry->d_type == DT_REG;
    }
    if (file.isDirectory) continue;
    files.push_back(std::move(file));
  }

  int left = 0;
  bool readOnly = false;
  for (const ListedFile& file : files) {
    if (!IsLanguageFile(file.name, item.language)) continue;
    // Read-only files go too: give the owner write permission first. Only for
    // regular files, so no link ever changes something outside the folder.
    if (file.isRegular) {
      struct stat st {};
      if (fstatat(fd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          (st.st_mode & S_IWUSR) == 0) {
        fchmodat(fd, file.name.c_str(), (st.st_mode & 07777) | S_IWUSR, 0);
      }
    }
    // The entry by the name the listing gave, so exactly the entry found goes;
    // a file that cannot be removed is passed over, and the item fails.
    if (unlinkat(fd, file.name.c_str(), 0) == 0) {
      removedAny = true;
    } else {
      readOnly = readOnly || errno == EROFS;
      ++left;
    }
  }
  if (left == 0) return ItemResult::Done;
  return readOnly ? ItemResult::ReadOnly : ItemResult::FilesLeft;
}

}  // namespace zantor
