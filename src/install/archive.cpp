// Unpacking a package's zip archive into the staging folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "install/entry_plan.h"
#include "install/file_io.h"
#include "install/installer.h"
#include "install/stream_archive.h"
#include "install/zip_file.h"
#include "platform/codepage.h"

namespace zantor {

using install_detail::MakeParents;
using install_detail::UniqueFd;

namespace install_detail {
bool MakeParents(int targetFd, const std::string& relative, bool includeLast,
                 std::unordered_set<std::string>& made) {
  size_t end = includeLast ? relative.size() : relative.rfind('/');
  if (end == std::string::npos || end == 0) return true;
  size_t at = 0;
  while (at < end) {
    size_t slash = relative.find('/', at);
    if (slash == std::string::npos || slash > end) slash = end;
    std::string prefix = relative.substr(0, slash);
    if (made.insert(prefix).second) {
      if (::mkdirat(targetFd, prefix.c_str(), 0755) != 0 && errno != EEXIST) {
        made.erase(prefix);
        return false;
      }
    }
    at = slash + 1;
  }
  return true;
}
}  // namespace install_detail

std::optional<std::string> SafeEntryName(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string path(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.front() == '/') return std::nullopt;
  // "C:x" is a path on drive C wherever a drive letter means something.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return std::nullopt;
  }
  bool isFolder = path.back() == '/';
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    start = end + 1;
  }
  if (out.empty() || out.size() > kMaxEntryPath) return std::nullopt;
  if (isFolder) out.push_back('/');
  return out;
}

namespace {

constexpr uint64_t kParallelBytes = 8ull << 20;  // smaller archives are not worth a thread
constexpr unsigned kEncryptedFlag = 0x1;

struct Job {
  ZipFile::Member member;
  std::string path;  // relative to the target
};

// Stored and deflated are what zlib unpacks.
bool CanUnpack(uint64_t method) { return method == 0 || method == Z_DEFLATED; }

bool IsSymlink(const unz_file_info64& info) {
  return ((info.external_fa >> 16) & S_IFMT) == S_IFLNK;
}

using install_detail::IsNoSpace;

void NoteFirstBad(ExtractStats& stats, std::string name) {
  if (stats.firstBad.empty()) stats.firstBad = std::move(name);
}

void NoteBad(ExtractStats& stats, uint64_t& counter, std::string name) {
  ++counter;
  NoteFirstBad(stats, std::move(name));
}

// What the readers share while they unpack.
struct RunState {
  const std::function<bool()>& cancelled;
  const std::function<void(uint64_t, uint64_t)>& onBytes;
  const ExtractHooks* hooks = nullptr;
  uint64_t totalBytes = 0;
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> damaged{0};
  std::atomic<uint64_t> bytes{0};  // of the files that came out
  std::atomic<bool> outOfSpace{false};
  std::atomic<bool> stop{false};
  std::atomic<size_t> firstDamaged{SIZE_MAX};  // the lowest job that did not come out

  void NoteDamaged(size_t job) {
    damaged.fetch_add(1);
    size_t seen = firstDamaged.load();
    while (job < seen && !firstDamaged.compare_exchange_weak(seen, job)) {
    }
  }
  bool Stopping() {
    if (stop.load()) return true;
    if (cancelled && cancelled()) stop.store(true);
    return stop.load();
  }
  void NoteError(int error) {
    if (IsNoSpace(error)) {
      // Nothing more fits; the rest would only fail the same way.
      outOfSpace.store(true);
      stop.store(true);
    }
  }
};

class Extractor {
 public:
  Extractor(int targetFd, ZipFile& zip, RunState& run)
      : targetFd_(targetFd), zip_(zip), run_(run) {}

  // One entry, written intact or not at all. Without a target it is only
  // read and checked.
  bool Extract(const Job& job) {
    UniqueFd out;
    if (targetFd_ >= 0) {
      out = UniqueFd(::openat(targetFd_, job.path.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (!out.valid()) {
        run_.NoteError(errno);
        return false;
      }
    }
    bool ok = zip_.ReadEntry(job.member, [&](const char* data, size_t size) {
      if (out.valid() && !WriteAll(out.get(), data, size)) {
        run_.NoteError(errno);
        return false;
      }
      if (run_.onBytes) run_.onBytes(size, run_.totalBytes);
      return !run_.Stopping();
    }) == ZipFile::ReadResult::kIntact;
    if (out.valid()) {
      if (::close(out.Release()) != 0) {
        run_.NoteError(errno);
        ok = false;
      }
      if (!ok) ::unlinkat(targetFd_, job.path.c_str(), 0);
    }
    return ok;
  }

 private:
  int targetFd_;
  ZipFile& zip_;
  RunState& run_;
};

// Hands out runs of neighbouring jobs, so each reader streams through a region.
class JobFeed {
 public:
  explicit JobFeed(const std::vector<Job>& jobs) {
    size_t begin = 0;
    uint64_t bytes = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
      bytes += jobs[i].member.size;
      if (bytes >= (4u << 20) || i + 1 - begin >= 64 || i + 1 == jobs.size()) {
        runs_.push_back({begin, i + 1});
        begin = i + 1;
        bytes = 0;
      }
    }
  }
  bool Next(size_t& begin, size_t& end) {
    size_t run = next_.fetch_add(1);
    if (run >= runs_.size()) return false;
    begin = runs_[run].first;
    end = runs_[run].second;
    return true;
  }

 private:
  std::vector<std::pair<size_t, size_t>> runs_;
  std::atomic<size_t> next_{0};
};

void RunJobs(Extractor& extractor, const std::vector<Job>& jobs, JobFeed& feed, RunState& run) {
  size_t begin = 0;
  size_t end = 0;
  while (feed.Next(begin, end)) {
    for (size_t i = begin; i < end; ++i) {
      if (run.Stopping()) return;
      if (extractor.Extract(jobs[i])) {
        run.written.fetch_add(1);
        run.bytes.fetch_add(jobs[i].member.size);
        if (run.hooks != nullptr && run.hooks->fileOut) run.hooks->fileOut(i);
      } else {
        run.NoteDamaged(i);
      }
    }
  }
}

bool ExtractImpl(const std::filesystem::path& archive, const std::filesystem::path& target,
                 ExtractStats& stats, const std::function<bool()>& cancelled,
                 std::vector<ArchiveFile>* files,
                 const std::function<void(uint64_t, uint64_t)>& onBytes,
                 const ExtractHooks* hooks) {
  std::unique_ptr<ZipFile> zip = ZipFile::Open(archive);
  if (!zip) return false;
  const bool checkOnly = target.empty();
  UniqueFd targetFd;
  if (!checkOnly) {
    targetFd = UniqueFd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!targetFd.valid()) return false;
  }

  unz_global_info64 global{};
  if (unzGetGlobalInfo64(zip->handle(), &global) != UNZ_OK) return false;

  // Read the central directory once: refuse unsafe names, make the folders,
  // and list the files to unpack (a later entry of the same name wins).
  std::vector<Job> jobs;
  std::unordered_map<std::string, size_t> jobOfPath;
  std::unordered_set<std::string> made;
  uint64_t index = 0;
  int rc = unzGoToFirstFile(zip->handle());
  for (; rc == UNZ_OK; rc = unzGoToNextFile(zip->handle()), ++index) {
    ++stats.entries;
    unz_file_info64 info{};
    std::string stored;
    std::string unicode;
    uint64_t localOffset = 0;
    if (!zip->CurrentEntry(info, stored, &localOffset, &unicode)) {
      NoteBad(stats, stats.damaged, "#" + std::to_string(index + 1));
      continue;
    }
    const std::string name = EntryNameUtf8(stored, info.flag, unicode);
    if (IsRootEntryName(name)) {
      // "./" of a writer that packed the current folder: the target itself.
      ++stats.written;
      continue;
    }
    std::optional<std::string> path;
    if (stored.find('\0') == std::string::npos && name.find('\0') == std::string::npos &&
        !IsSymlink(info)) {
      path = SafeEntryName(name);
    }
    if (!path) {
      NoteBad(stats, stats.refused, name);
      continue;
    }
    const bool folder = path->back() == '/';
    if (!folder && (info.flag & kEncryptedFlag) != 0) {
      ++stats.encrypted;
      NoteBad(stats, stats.refused, name);
      continue;
    }
    if (!folder && !CanUnpack(info.compression_method)) {
      if (stats.unsupported++ == 0) stats.method = static_cast<uint16_t>(info.compression_method);
      NoteBad(stats, stats.refused, name);
      continue;
    }
    if (folder) {
      path->pop_back();
      if (!checkOnly && !MakeParents(targetFd.get(), *path, true, made)) {
        stats.outOfSpace = stats.outOfSpace || IsNoSpace(errno);
        NoteBad(stats, stats.damaged, name);
      } else {
        ++stats.written;
      }
      continue;
    }
    if (!checkOnly && !MakeParents(targetFd.get(), *path, false, made)) {
      stats.outOfSpace = stats.outOfSpace || IsNoSpace(errno);
      NoteBad(stats, stats.damaged, name);
      continue;
    }
    auto [it, fresh] = jobOfPath.try_emplace(*path, jobs.size());
    if (!fresh) {
      // Unpacking in order would overwrite the earlier entry with this one.
      ++stats.written;
      ++stats.files;
      jobs[it->second].path.clear();
      it->second = jobs.size();
    }
    const ZipFile::Member member{localOffset, info.compressed_size, info.uncompressed_size,
                                 static_cast<uint32_t>(info.crc),
                                 static_cast<uint16_t>(info.compression_method)};
    jobs.push_back({member, *path});
  }
  // Entries the directory promised but could not deliver are lost ones.
  if (index < global.number_entry) {
    NoteBad(stats, stats.damaged, "#" + std::to_string(index + 1));
    stats.damaged += global.number_entry - index - 1;
    stats.entries += global.number_entry - index;
  }
  std::erase_if(jobs, [](const Job& job) { return job.path.empty(); });
  if (files != nullptr) {
    files->reserve(jobs.size());
    for (const Job& job : jobs) files->push_back({job.path, job.member.size, job.member.crc});
  }

  if (hooks != nullptr && hooks->planned) hooks->planned();
  RunState run{cancelled, onBytes, hooks};
  JobFeed feed(jobs);
  uint64_t totalBytes = 0;
  for (const Job& job : jobs) totalBytes += job.member.size;
  run.totalBytes = totalBytes;

  // Inflating is the slow part; a second reader on its own handle doubles it.
  std::unique_ptr<ZipFile> second;
  std::thread helper;
  if (totalBytes >= kParallelBytes && jobs.size() > 1 && std::thread::hardware_concurrency() > 1) {
    second = ZipFile::Open(archive);
  }
  if (second) {
    try {
      helper = std::thread([&] {
        try {
          Extractor extractor(targetFd.get(), *second, run);
          RunJobs(extractor, jobs, feed, run);
        } catch (const std::bad_alloc&) {
          // The jobs it had not taken are done by the other reader.
          run.damaged.fetch_add(1);
        }
      });
    } catch (const std::system_error&) {
      // No thread: this one does all the work.
    }
  }
  Extractor extractor(targetFd.get(), *zip, run);
  RunJobs(extractor, jobs, feed, run);
  if (helper.joinable()) helper.join();

  if (run.firstDamaged.load() < jobs.size())
    NoteFirstBad(stats, jobs[run.firstDamaged.load()].path);
  stats.written += run.written.load();
  stats.bytes += run.bytes.load();
  stats.files += run.written.load();
  stats.damaged += run.damaged.load();
  stats.outOfSpace = stats.outOfSpace || run.outOfSpace.load();
  stats.cancelled = run.stop.load() && !run.outOfSpace.load();
  // Jobs never started count as damaged: they did not come out.
  const uint64_t finished = run.written.load() + run.damaged.load();
  if (finished < jobs.size()) stats.damaged += jobs.size() - finished;
  return true;
}

}  // namespace

std::string CompressionMethodName(uint16_t method) {
  switch (method) {
    case 1:
      return "Shrink";
    case 6:
      return "Implode";
    case 9:
      return "Deflate64";
    case 12:
      return "BZip2";
    case 14:
      return "LZMA";
    case 93:
      return "Zstandard";
    case 95:
      return "XZ";
    case 98:
      return "PPMd";
    case 99:
      return "AES";
    default:
      return "method " + std::to_string(method);
  }
}

InstallError ArchiveFault(const ExtractStats& stats) {
  if (stats.Intact()) return InstallError::kNone;
  if (stats.damaged != 0 || stats.refused != stats.encrypted + stats.unsupported) {
    return InstallError::kDamagedEntries;
  }
  return stats.encrypted != 0 ? InstallError::kEncryptedEntries : InstallError::kUnsupportedMethod;
}

bool CheckArchive(const std::filesystem::path& archive, ExtractStats* stats,
                  const std::function<bool()>& cancelled) {
  return ExtractArchive(archive, {}, stats, cancelled);
}

bool ExtractArchive(const std::filesystem::path& archive, const std::filesystem::path& target,
                    ExtractStats* stats, const std::function<bool()>& cancelled,
                    std::vector<ArchiveFile>* files,
                    const std::function<void(uint64_t, uint64_t)>& onBytes,
                    const ExtractHooks* hooks) {
  ExtractStats local;
  ExtractStats& out = stats != nullptr ? *stats : local;
  out = ExtractStats{};
  if (files != nullptr) files->clear();
  try {
    return ExtractImpl(archive, target, out, cancelled, files, onBytes, hooks);
  } catch (const std::bad_alloc&) {
    ++out.damaged;
    return true;
  }
}

}  // namespace zantor
