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
#include "core/inventory.h"
#include "core/medium_journal.h"
#include "core/messages.h"
#include "platform/codepage.h"
#include "platform/directory.h"
#include "platform/folder_walk.h"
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

}  // namespace

DeletionRunner::DeletionRunner(DeleteEventSink& target, StringLoader loadString)
    : target_(target), loadString_(std::move(loadString)) {}

DeletionRunner::DeletionRunner(DeleteEventSink& target, const CGlobalData& data)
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
        // it with kFinished and leave them undone.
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
  DeleteEvent::Kind last = DeleteEvent::Kind::kFinished;
  // Media written to since their last flush.
  std::vector<std::string> unflushed;
  // Versions whose folder this run removed whole.
  std::vector<std::string> removedVersions;
  auto flush = [&unflushed] {
    bool ok = true;
    for (const std::string& path : unflushed) ok = SyncFileSystem(path) && ok;
    unflushed.clear();
    return ok;
  };
  try {
    target_.Deliver(DeleteEvent{DeleteEvent::Kind::kStarted});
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
          last = DeleteEvent::Kind::kFault;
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
        last = DeleteEvent::Kind::kFault;
        MutexLock lock(mutex_);
        outcomes_.push_back({item, DeleteFailure::kCardChanged, {}});
        EndRunLocked();
        break;
      }
      bool removedAny = false;
      bool removedWhole = false;
      std::string detail;
      const std::string versionKey = AsciiLower(item.name) + "/" + AsciiLower(item.version);
      // The same version twice (a code listed twice): the first took its folder.
      const bool alreadyGone = std::find(removedVersions.begin(), removedVersions.end(),
                                         versionKey) != removedVersions.end();
      const ItemResult result =
          alreadyGone ? ItemResult::Done
                      : RemoveItem(vehiclesPath, item, removedAny, removedWhole, detail);
      if (removedWhole) removedVersions.push_back(versionKey);
      if (removedAny &&
          std::find(unflushed.begin(), unflushed.end(), vehiclesPath) == unflushed.end()) {
        unflushed.push_back(vehiclesPath);
      }
      if (result == ItemResult::Fault) {
        flush();
        last = DeleteEvent::Kind::kFault;
        MutexLock lock(mutex_);
        outcomes_.push_back({item, DeleteFailure::kUnreadable, detail});
        EndRunLocked();
        break;
      }
      if (result != ItemResult::Done) {
        // Files of it are still there: it is not deleted, and the run does
        // not end as a success; the next item is still tried.
        last = DeleteEvent::Kind::kFault;
        MutexLock lock(mutex_);
        const DeleteFailure failure = result == ItemResult::ReadOnly ? DeleteFailure::kReadOnly
                                      : result == ItemResult::Unsafe ? DeleteFailure::kUnsafe
                                                                     : DeleteFailure::kFilesLeft;
        outcomes_.push_back({item, failure, detail});
        continue;
      }
      {
        MutexLock lock(mutex_);
        statusText_ = item.name + "_" + item.version + "_" + item.language + itemDoneSuffix_;
        finished_.push_back(statusText_);
        outcomes_.push_back({item, DeleteFailure::kNone, {}});
      }
      target_.Deliver(
          DeleteEvent{DeleteEvent::Kind::kItemDone, {{item, DeleteFailure::kNone, {}}}});
    }
  } catch (...) {
    // Memory ran out, or the system refused a lock: end the run as failed.
    last = DeleteEvent::Kind::kFault;
    try {
      flush();
      MutexLock lock(mutex_);
      EndRunLocked();
    } catch (...) {
    }
  }
  try {
    target_.Deliver(DeleteEvent{last, Outcomes()});
  } catch (...) {
    // Without the outcomes, so that the run's end is still told.
    try {
      target_.Deliver(DeleteEvent{DeleteEvent::Kind::kFault});
    } catch (...) {
    }
  }
}

DeletionRunner::ItemResult DeletionRunner::RemoveItem(const std::string& vehiclesPath,
                                                      const TaskItem& item, bool& removedAny,
                                                      bool& removedWhole, std::string& detail) {
  if (vehiclesPath.empty() || vehiclesPath.front() != '/' || !IsPlainName(item.name) ||
      !IsPlainName(item.version) || item.language.empty() ||
      item.language.find('\0') != std::string::npos) {
    return ItemResult::Fault;
  }
  // The medium's root and its Velmora and Vehicles folders as the path names
  // them; each opened below the one above without following a link.
  std::filesystem::path vehicles(vehiclesPath);
  while (vehicles.has_relative_path() && !vehicles.has_filename())
    vehicles = vehicles.parent_path();
  const std::filesystem::path velmora = vehicles.parent_path();
  const std::filesystem::path root = velmora.parent_path();
  OpenedFolder base =
      OpenFolderPath(root, {velmora.filename().string(), vehicles.filename().string()});
  if (!base.fd.valid()) {
    detail = base.error;
    return base.missing ? ItemResult::Fault : ItemResult::Unsafe;
  }
  const Journal journal = ReadJournal(root);
  const bool interrupted = journal.NamesVersion(AsciiLower(item.name), item.version);

  const auto clearEntry = [&] {
    JournalEntry entry;
    entry.name = AsciiLower(item.name);
    entry.version = item.version;
    entry.language = item.language;
    if (!RemoveJournalEntry(root, entry, &detail)) return ItemResult::FilesLeft;
    removedAny = true;
    return ItemResult::Done;
  };

  std::string error;
  std::optional<VersionFolders> found =
      FindVersionFolders(base.fd.get(), base.path, item, interrupted, error);
  // A cut install that made none of its folders: its entry is all there is.
  if (!found && interrupted && error.empty()) return clearEntry();
  if (!found) {
    detail = error;
    return error.empty() ? ItemResult::Fault : ItemResult::Unsafe;
  }
  // A version folder that is not there is only fine for a cut install that
  // never made it: then its journal entry is all there is to clear.
  if (found->version.empty() && !interrupted) return ItemResult::Fault;
  const std::filesystem::path vehiclePath = base.path / found->vehicle;
  UniqueFd vehicle = OpenFolderAt(base.fd.get(), found->vehicle, vehiclePath, &detail);
  if (!vehicle.valid()) return ItemResult::Unsafe;

  int left = 0;
  bool readOnly = false;
  bool wholeVersion = interrupted;
  const std::filesystem::path versionPath = vehiclePath / found->version;
  if (!found->version.empty() && !interrupted) {
    UniqueFd fd = OpenFolderAt(vehicle.get(), found->version, versionPath, &detail);
    if (!fd.valid()) return ItemResult::Unsafe;
    // The whole listing first: removing entries while reading it makes some
    // file systems (FUSE ones among them) skip entries.
    std::vector<FolderEntry> files;
    if (!ListFolder(fd.get(), files)) return ItemResult::Fault;
    std::vector<FolderEntry> kept;
    for (const FolderEntry& file : files) {
      if (file.isDirectory || file.name.empty() || file.name.front() == '.' ||
          !IsLanguageFile(file.name, item.language)) {
        kept.push_back(file);
        continue;
      }
      // Read-only files go too: give the owner write permission first. Only
      // for regular files, so no link ever changes something off the card.
      if (file.isRegular) {
        struct stat st {};
        if (fstatat(fd.get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
          // Refused on FAT mounts; the unlink below says whether it mattered.
          [[maybe_unused]] const int ignored =
              fchmodat(fd.get(), file.name.c_str(), (st.st_mode & 07777) | S_IWUSR, 0);
        }
      }
      // The entry by the name the listing gave, so exactly the entry found
      // goes; one that cannot be removed is passed over, and the item fails.
      if (unlinkat(fd.get(), file.name.c_str(), 0) == 0) {
        removedAny = true;
      } else {
        readOnly = readOnly || errno == EROFS;
        kept.push_back(file);
        ++left;
      }
    }
    // The last language of a version takes the version's folder with it.
    wholeVersion = left == 0 && LanguagesOfListing(kept).empty();
  }
  if (wholeVersion && !found->version.empty()) {
    if (!RemoveFolderAt(vehicle.get(), found->version, versionPath, kMaxWalkDepth - 4, &detail)) {
      readOnly = readOnly || errno == EROFS;
      return readOnly ? ItemResult::ReadOnly : ItemResult::FilesLeft;
    }
    removedAny = true;
    removedWhole = true;
  }
  if (wholeVersion) {
    // A vehicle without any version left goes whole.
    std::vector<FolderEntry> rest;
    if (ListFolder(vehicle.get(), rest) &&
        std::none_of(rest.begin(), rest.end(),
                     [](const FolderEntry& e) { return e.isDirectory; })) {
      vehicle.Reset();
      if (!RemoveFolderAt(base.fd.get(), found->vehicle, vehiclePath, 1, &detail)) {
        return ItemResult::FilesLeft;
      }
    }
  }
  if (left != 0) return readOnly ? ItemResult::ReadOnly : ItemResult::FilesLeft;
  if (interrupted) return clearEntry();
  return ItemResult::Done;
}

std::optional<DeletionRunner::VersionFolders> DeletionRunner::FindVersionFolders(
    int vehiclesFd, const std::filesystem::path& vehiclesPath, const TaskItem& item,
    bool interrupted, std::string& error) {
  // The folders the inventory lists under the item's names: real folders
  // (never links) of a vehicle (with its icon) that hold the version as a
  // real folder. An exact name first, else the smallest, as on FAT.
  std::vector<FolderEntry> entries;
  if (!ListFolder(vehiclesFd, entries)) return std::nullopt;
  std::optional<VersionFolders> best;
  std::optional<VersionFolders> versionless;
  std::vector<FolderEntry> listing;
  for (const FolderEntry& entry : entries) {
    if (!EqualsNoCase(entry.name, item.name)) continue;
    if (entry.isLink) {
      error = (vehiclesPath / entry.name).string() +
              " is a symbolic link; the program does not follow links on a medium";
      continue;
    }
    if (!entry.isDirectory) continue;
    UniqueFd vehicle = OpenFolderAt(vehiclesFd, entry.name, vehiclesPath / entry.name, &error);
    if (!vehicle.valid() || !ListFolder(vehicle.get(), listing) ||
        (!interrupted && !IsVehicleListing(listing))) {
      continue;
    }
    std::string version;
    for (const FolderEntry& sub : listing) {
      if (!EqualsNoCase(sub.name, item.version)) continue;
      if (sub.isLink) {
        error = (vehiclesPath / entry.name / sub.name).string() +
                " is a symbolic link; the program does not follow links on a medium";
        continue;
      }
      if (sub.isDirectory && (version.empty() || sub.name == item.version || sub.name < version)) {
        if (version != item.version) version = sub.name;
      }
    }
    VersionFolders candidate{entry.name, version};
    auto better = [&](const std::optional<VersionFolders>& than) {
      return !than || entry.name == item.name ||
             (than->vehicle != item.name && entry.name < than->vehicle);
    };
    if (version.empty()) {
      if (better(versionless)) versionless = candidate;
    } else if (better(best)) {
      best = candidate;
    }
  }
  if (best) {
    error.clear();
    return best;
  }
  // An interrupted install may have been cut before its version folder was
  // made: then only its journal entry goes.
  if (versionless && error.empty()) return versionless;
  return std::nullopt;
}

}  // namespace zantor
