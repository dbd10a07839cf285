// A test medium that lies: a FUSE file system passing everything through to
// a backing folder, except that it changes one byte of the data written to
// chosen files. Every write succeeds; only reading the device back shows it.
//
//   updatezantor-flipfs BACKING MOUNTPOINT [--pattern GLOB] [--after N]
//                       [--offset K] [--log FILE]
//                       [--read-rate R] [--write-rate W]
//
// --pattern GLOB  flip the byte at offset K (default 0) of every file whose
//                 path below the mount point (no leading "/") matches GLOB
//                 (fnmatch, "*" also matches "/"), or that is renamed to such
//                 a path from one that does not
// --after N       flip the byte that is the (N+1)th byte written through the
//                 mount, counted over all files (once)
// --log FILE      list the path of every file that got a flipped byte, as
//                 it is named now (a rename follows it)
// --read-rate R   serve at most R bytes a second of reads, --write-rate W of
//                 writes (a suffix K, M or G counts in thousands): a medium at
//                 a card's speed. The files are then opened for direct I/O,
//                 so every byte passes the limit, as on a card behind its
//                 reader; an exFAT or FAT image on the mount, attached to a
//                 loop device, is a throttled card.
//
// The kernel keeps written pages cached (keep_cache), as a disk file system
// does: a reader who wants the device's bytes must drop them first.
// Mounts, goes to the background, and ends when unmounted.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Settings {
  int backing = -1;  // the backing folder, opened
  std::string pattern;
  std::optional<uint64_t> after;
  uint64_t offset = 0;
  std::string log;
  double readRate = 0;  // bytes a second; 0: unlimited
  double writeRate = 0;
};

// Paces one direction: each transfer starts when the one before has had its
// time at the rate, so the bytes never pass it (and no burst saves it up).
struct Throttle {
  std::chrono::steady_clock::time_point next{};
  void Pace(double rate, size_t bytes) {
    if (rate <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / rate));
    std::this_thread::sleep_until(next);
  }
};
Throttle readThrottle;  // only the FUSE thread (-s) uses them
Throttle writeThrottle;

Settings settings;
std::mutex mutex;        // the fields below; FUSE may call from several threads
uint64_t written = 0;    // bytes written through the mount so far
bool afterDone = false;  // the --after byte has been flipped

// FUSE paths start with "/"; the backing folder's relative name.
std::string Rel(const char* path) {
  while (*path == '/') ++path;
  return *path ? std::string(path) : std::string(".");
}

int Errno(int rc) { return rc < 0 ? -errno : rc; }

// The files that got a flipped byte, by the names they have now.
std::vector<std::string> flippedFiles;

void WriteLog() {
  if (settings.log.empty()) return;
  const std::string next = settings.log + ".next";
  if (FILE* f = std::fopen(next.c_str(), "w")) {
    for (const std::string& path : flippedFiles) std::fprintf(f, "%s\n", path.c_str());
    std::fclose(f);
    std::rename(next.c_str(), settings.log.c_str());
  }
}

void Log(const std::string& path) {
  flippedFiles.push_back(path);
  WriteLog();
}

// A flipped file renamed is listed under its new name.
void Renamed(const std::string& from, const std::string& to) {
  bool listed = false;
  for (std::string& path : flippedFiles) {
    if (path == from) {
      path = to;
      listed = true;
    }
  }
  if (listed) WriteLog();
}

bool Matches(const std::string& rel);

// Changes the data of one write as the medium would keep it.
void Spoil(const char* path, std::vector<char>& data, uint64_t at) {
  std::lock_guard<std::mutex> lock(mutex);
  const std::string rel = Rel(path);
  bool flipped = false;
  if (Matches(rel) && settings.offset >= at && settings.offset < at + data.size()) {
    data[settings.offset - at] ^= 0x5A;
    flipped = true;
  }
  if (settings.after && !afterDone && *settings.after >= written &&
      *settings.after < written + data.size()) {
    data[*settings.after - written] ^= 0x5A;
    afterDone = true;
    flipped = true;
  }
  written += data.size();
  if (flipped) Log(rel);
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi != nullptr) return Errno(fstat(static_cast<int>(fi->fh), st));
  return Errno(fstatat(settings.backing, Rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW));
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  int fd = openat(settings.backing, Rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return -errno;
  }
  while (dirent* entry = readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buffer, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  closedir(dir);
  return 0;
}

// Cached like a disk file system's files; a throttled medium caches nothing,
// so that every byte the kernel reads or writes passes the limit.
void Cache(fuse_file_info* fi) {
  if (settings.readRate > 0 || settings.writeRate > 0) {
    fi->direct_io = 1;
  } else {
    fi->keep_cache = 1;
  }
}

int Open(const char* path, fuse_file_info* fi) {
  int fd = openat(settings.backing, Rel(path).c_str(), fi->flags | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  Cache(fi);
  return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  int fd = openat(settings.backing, Rel(path).c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  Cache(fi);
  return 0;
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  const int rc = Errno(static_cast<int>(pread(static_cast<int>(fi->fh), buffer, size, offset)));
  if (rc > 0) readThrottle.Pace(settings.readRate, static_cast<size_t>(rc));
  return rc;
}

int Write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  std::vector<char> data(buffer, buffer + size);
  Spoil(path, data, static_cast<uint64_t>(offset));
  const int rc =
      Errno(static_cast<int>(pwrite(static_cast<int>(fi->fh), data.data(), size, offset)));
  if (rc > 0) writeThrottle.Pace(settings.writeRate, static_cast<size_t>(rc));
  return rc;
}

int Release(const char*, fuse_file_info* fi) { return Errno(close(static_cast<int>(fi->fh))); }

int Fsync(const char*, int dataOnly, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return Errno(dataOnly ? fdatasync(fd) : fsync(fd));
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr) return Errno(ftruncate(static_cast<int>(fi->fh), size));
  int fd = openat(settings.backing, Rel(path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  int rc = Errno(ftruncate(fd, size));
  close(fd);
  return rc;
}

int MkDir(const char* path, mode_t mode) {
  return Errno(mkdirat(settings.backing, Rel(path).c_str(), mode));
}
int Unlink(const char* path) { return Errno(unlinkat(settings.backing, Rel(path).c_str(), 0)); }
int RmDir(const char* path) {
  return Errno(unlinkat(settings.backing, Rel(path).c_str(), AT_REMOVEDIR));
}
bool Matches(const std::string& rel) {
  return !settings.pattern.empty() && fnmatch(settings.pattern.c_str(), rel.c_str(), 0) == 0;
}

// A file written under another name and renamed to one that matches gets
// its byte now: the medium spoils what ends up under the name, however it
// got there.
int Rename(const char* from, const char* to, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  const std::string source = Rel(from);
  const std::string target = Rel(to);
  if (renameat(settings.backing, source.c_str(), settings.backing, target.c_str()) != 0) {
    return -errno;
  }
  std::lock_guard<std::mutex> lock(mutex);
  Renamed(source, target);
  if (Matches(target) && !Matches(source)) {
    const int fd = openat(settings.backing, target.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    char byte = 0;
    if (fd >= 0 && pread(fd, &byte, 1, static_cast<off_t>(settings.offset)) == 1) {
      byte ^= 0x5A;
      if (pwrite(fd, &byte, 1, static_cast<off_t>(settings.offset)) == 1) Log(target);
    }
    if (fd >= 0) close(fd);
  }
  return 0;
}
int ChMod(const char* path, mode_t mode, fuse_file_info*) {
  return Errno(fchmodat(settings.backing, Rel(path).c_str(), mode, 0));
}
int ChOwn(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  return Errno(fchownat(settings.backing, Rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}
int UTimens(const char* path, const timespec times[2], fuse_file_info*) {
  return Errno(utimensat(settings.backing, Rel(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}
int StatFs(const char*, struct statvfs* st) { return Errno(fstatvfs(settings.backing, st)); }

void* Init(fuse_conn_info* conn, fuse_config* config) {
  // Like a disk file system, the kernel keeps the pages written from one open
  // to the next, whatever the file's times say.
  config->kernel_cache = 1;
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  return nullptr;
}

int Usage() {
  std::fprintf(stderr,
               "usage: updatezantor-flipfs BACKING MOUNTPOINT [--pattern GLOB] [--after N] "
               "[--offset K] [--log FILE] [--read-rate R] [--write-rate W]\n");
  return 2;
}

// "20M" -> 20e6; nothing for a malformed or negative rate.
std::optional<double> ParseRate(const std::string& text) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || value < 0) return std::nullopt;
  const std::string unit(end);
  if (unit == "K" || unit == "k") {
    value *= 1e3;
  } else if (unit == "M") {
    value *= 1e6;
  } else if (unit == "G") {
    value *= 1e9;
  } else if (!unit.empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--pattern" && hasValue) {
      settings.pattern = argv[++i];
    } else if (arg == "--after" && hasValue) {
      settings.after = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--offset" && hasValue) {
      settings.offset = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--log" && hasValue) {
      settings.log = argv[++i];
    } else if ((arg == "--read-rate" || arg == "--write-rate") && hasValue) {
      const std::optional<double> rate = ParseRate(argv[++i]);
      if (!rate) return Usage();
      (arg == "--read-rate" ? settings.readRate : settings.writeRate) = *rate;
    } else if (!arg.empty() && arg[0] != '-') {
      positional.push_back(arg);
    } else {
      return Usage();
    }
  }
  if (positional.size() != 2) return Usage();
  settings.backing = open(positional[0].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (settings.backing < 0) {
    std::perror(positional[0].c_str());
    return 1;
  }

  fuse_operations ops{};
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.truncate = Truncate;
  ops.mkdir = MkDir;
  ops.unlink = Unlink;
  ops.rmdir = RmDir;
  ops.rename = Rename;
  ops.chmod = ChMod;
  ops.chown = ChOwn;
  ops.utimens = UTimens;
  ops.statfs = StatFs;
  ops.init = Init;

  // Single-threaded: the tests' media are small, and no FUSE thread of an
  // uninstrumented library calls into a sanitizer build.
  std::vector<char*> fuseArgs = {argv[0], positional[1].data(), const_cast<char*>("-s"),
                                 const_cast<char*>("-o"),
                                 const_cast<char*>("fsname=flipfs,subtype=flipfs")};
  return fuse_main(static_cast<int>(fuseArgs.size()), fuseArgs.data(), &ops, nullptr);
}
