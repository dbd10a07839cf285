// The streamed pass over a package that is still arriving, and the check of
// what it made of the archive against the central directory once it is whole.
#include "install/stream_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <unordered_map>

#include "install/entry_plan.h"
#include "install/file_io.h"
#include "install/package_header.h"
#include "install/zip_file.h"

namespace zantor {

using install_detail::MakeParents;
using install_detail::UniqueFd;

namespace {

constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint32_t kDirectoryRecord = 0x02014b50;
constexpr size_t kLocalFixed = 30;
constexpr size_t kPiece = size_t{256} * 1024;
// A package header's data block beyond this is left to the whole-file path.
constexpr uint32_t kMaxStreamedDataBlock = 16u << 20;
constexpr unsigned kEncryptedFlag = 0x1;
constexpr unsigned kDescriptorFlag = 0x8;
constexpr unsigned kUtf8Flag = 0x800;

using install_detail::IsNoSpace;
using install_detail::Le16;
using install_detail::Le32;
using install_detail::Le64;

bool IsAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

class Reader {
 public:
  Reader(GrowingFile& file, int fd, const std::function<bool()>& cancelled)
      : file_(file), fd_(fd), cancelled_(cancelled) {}

  // Bytes [at, at + size) of the file, waited for. False with `ended` set
  // when the file will not have them.
  bool Read(uint64_t at, void* buffer, size_t size) {
    if (!file_.WaitFor(at + size, cancelled_)) {
      ended_ = !(cancelled_ && cancelled_());
      return false;
    }
    if (!install_detail::PreadFull(fd_, buffer, size, at)) {
      // Present by the writer's count, yet not there: it started over.
      ended_ = true;
      return false;
    }
    return true;
  }
  bool ended() const { return ended_; }

 private:
  GrowingFile& file_;
  int fd_;
  const std::function<bool()>& cancelled_;
  bool ended_ = false;
};

// The package header ends where the archive begins; nothing when the bytes
// before it are no valid header (the whole-file path names that).
std::optional<uint64_t> ArchiveOffset(Reader& reader) {
  std::vector<uint8_t> head(kPackageFixedSize);
  if (!reader.Read(0, head.data(), head.size())) return std::nullopt;
  const uint32_t dataLength = Le32(&head[kPackageFixedSize - 4]);
  if (dataLength > kMaxStreamedDataBlock) return std::nullopt;
  const size_t upToLength = kPackageFixedSize + dataLength + 4;  // checksum, spare, configLength
  head.resize(upToLength);
  if (!reader.Read(kPackageFixedSize, head.data() + kPackageFixedSize,
                   upToLength - kPackageFixedSize)) {
    return std::nullopt;
  }
  const uint16_t configLength = Le16(&head[upToLength - 2]);
  head.resize(upToLength + configLength);
  if (configLength > 0 && !reader.Read(upToLength, head.data() + upToLength, configLength)) {
    return std::nullopt;
  }
  const std::optional<PackageHeader> header = ParsePackageHeader(head.data(), head.size());
  if (!header || !header->hasConfig) return std::nullopt;
  return header->archiveOffset;
}

struct Local {
  unsigned flag = 0;
  StreamedEntry entry;
  uint64_t dataAt = 0;  // in the file
};

class Streamer {
 public:
  Streamer(GrowingFile& file, int fd, int targetFd, std::vector<ArchiveFile>& files,
           const StreamHooks& hooks, const std::function<bool()>& cancelled)
      : reader_(file, fd, cancelled),
        fd_(fd),
        targetFd_(targetFd),
        files_(files),
        hooks_(hooks),
        cancelled_(cancelled) {}

  StreamResult Run() {
    const std::optional<uint64_t> start = ArchiveOffset(reader_);
    if (!start) return End(StreamOutcome::kFallBack);
    result_.archiveOffset = *start;
    uint64_t at = *start;
    for (;;) {
      if (cancelled_ && cancelled_()) return End(StreamOutcome::kCancelled);
      uint8_t fixed[kLocalFixed];
      if (!reader_.Read(at, fixed, 4)) return End(StreamOutcome::kFallBack);
      const uint32_t signature = Le32(fixed);
      if (signature == kDirectoryRecord && !result_.entries.empty()) {
        return End(StreamOutcome::kWhole);
      }
      if (signature != kLocalHeader) return End(StreamOutcome::kFallBack);
      if (!reader_.Read(at + 4, fixed + 4, kLocalFixed - 4)) return End(StreamOutcome::kFallBack);
      Local local;
      if (!ReadLocal(at, fixed, local)) return End(StreamOutcome::kFallBack);
      const std::optional<StreamOutcome> failed = Unpack(local);
      if (failed) return End(*failed);
      result_.entries.push_back(local.entry);
      at = local.dataAt + local.entry.packed;
    }
  }

 private:
  StreamResult End(StreamOutcome outcome) {
    // A file that will not come whole was not misread.
    if (outcome == StreamOutcome::kFallBack && reader_.ended()) outcome = StreamOutcome::kEnded;
    if (outcome != StreamOutcome::kWhole && cancelled_ && cancelled_()) {
      outcome = StreamOutcome::kCancelled;
    }
    result_.outcome = outcome;
    return std::move(result_);
  }

  bool ReadLocal(uint64_t at, const uint8_t* fixed, Local& local) {
    local.flag = Le16(fixed + 6);
    StreamedEntry& e = local.entry;
    e.offset = at - result_.archiveOffset;
    e.method = Le16(fixed + 8);
    e.crc = Le32(fixed + 14);
    e.packed = Le32(fixed + 18);
    e.size = Le32(fixed + 22);
    const uint16_t nameLength = Le16(fixed + 26);
    const uint16_t extraLength = Le16(fixed + 28);
    std::string name(nameLength, '\0');
    std::vector<uint8_t> extra(extraLength);
    if (!reader_.Read(at + kLocalFixed, name.data(), nameLength) ||
        !reader_.Read(at + kLocalFixed + nameLength, extra.data(), extraLength)) {
      return false;
    }
    local.dataAt = at + kLocalFixed + nameLength + extraLength;
    if ((local.flag & (kEncryptedFlag | kDescriptorFlag)) != 0) return false;
    if (e.method != 0 && e.method != Z_DEFLATED) return false;
    // Names in a code page, or with a Unicode extra field, are the whole-file path's.
    if (name.find('\0') != std::string::npos || (!IsAscii(name) && !(local.flag & kUtf8Flag))) {
      return false;
    }
    if (e.packed == 0xffffffff || e.size == 0xffffffff) {
      bool found = false;
      for (size_t i = 0; i + 4 <= extra.size();) {
        const uint16_t id = Le16(&extra[i]);
        const uint16_t length = Le16(&extra[i + 2]);
        if (i + 4 + length > extra.size()) break;
        if (id == 0x0001 && length >= 16) {
          e.size = Le64(&extra[i + 4]);
          e.packed = Le64(&extra[i + 12]);
          found = true;
          break;
        }
        i += 4 + length;
      }
      if (!found) return false;
    }
    if (IsRootEntryName(name)) {
      e.path.clear();
      return true;
    }
    const std::optional<std::string> path = SafeEntryName(name);
    if (!path || !seen_.insert(*path).second) return false;
    e.path = *path;
    return true;
  }

  // Nothing when it came out intact.
  std::optional<StreamOutcome> Unpack(const Local& local) {
    const StreamedEntry& e = local.entry;
    if (e.path.empty()) return std::nullopt;
    if (e.path.back() == '/') {
      if (!MakeParents(targetFd_, e.path.substr(0, e.path.size() - 1), true, made_)) {
        return Write(errno);
      }
      return std::nullopt;
    }
    if (!MakeParents(targetFd_, e.path, false, made_)) return Write(errno);
    UniqueFd out(::openat(targetFd_, e.path.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid()) return Write(errno);
    std::optional<StreamOutcome> failed = Copy(local, out.get());
    if (::close(out.Release()) != 0 && !failed) failed = Write(errno);
    if (failed) {
      ::unlinkat(targetFd_, e.path.c_str(), 0);
      return failed;
    }
    files_.push_back({e.path, e.size, e.crc});
    if (hooks_.fileOut) hooks_.fileOut(files_.size() - 1, e.path);
    return std::nullopt;
  }

  StreamOutcome Write(int error) {
    result_.outOfSpace = result_.outOfSpace || IsNoSpace(error);
    return StreamOutcome::kFailed;
  }

  std::optional<StreamOutcome> Copy(const Local& local, int out) {
    const StreamedEntry& e = local.entry;
    packed_.resize(kPiece);
    const bool inflating = e.method == Z_DEFLATED;
    z_stream z{};
    if (inflating) {
      unpacked_.resize(kPiece);
      if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return StreamOutcome::kFailed;
    }
    const std::unique_ptr<z_stream, int (*)(z_stream*)> guard(inflating ? &z : nullptr, inflateEnd);
    uint32_t crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    uint64_t outBytes = 0;
    bool streamEnd = !inflating;
    int writeError = 0;
    // False when the entry holds more than it says, or the write failed.
    const auto emit = [&](const uint8_t* data, size_t size) -> bool {
      if (outBytes + size > e.size) return false;
      crc = static_cast<uint32_t>(crc32(crc, data, static_cast<uInt>(size)));
      outBytes += size;
      if (!WriteAll(out, data, size)) {
        writeError = errno;
        return false;
      }
      if (hooks_.onBytes) hooks_.onBytes(size);
      return true;
    };
    const auto refused = [&] {
      return writeError != 0 ? Write(writeError) : StreamOutcome::kFailed;
    };
    for (uint64_t done = 0; done < e.packed;) {
      if (cancelled_ && cancelled_()) return StreamOutcome::kCancelled;
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(kPiece, e.packed - done));
      if (!reader_.Read(local.dataAt + done, packed_.data(), piece)) {
        return reader_.ended() ? StreamOutcome::kEnded : StreamOutcome::kCancelled;
      }
      done += piece;
      if (!inflating) {
        if (!emit(reinterpret_cast<const uint8_t*>(packed_.data()), piece)) return refused();
        continue;
      }
      z.next_in = reinterpret_cast<Bytef*>(packed_.data());
      z.avail_in = static_cast<uInt>(piece);
      while (z.avail_in > 0 && !streamEnd) {
        z.next_out = reinterpret_cast<Bytef*>(unpacked_.data());
        z.avail_out = static_cast<uInt>(unpacked_.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) return StreamOutcome::kFailed;
        const size_t got = unpacked_.size() - z.avail_out;
        if (got > 0 && !emit(reinterpret_cast<const uint8_t*>(unpacked_.data()), got)) {
          return refused();
        }
        streamEnd = rc == Z_STREAM_END;
      }
      if (streamEnd && (z.avail_in > 0 || done < e.packed)) return StreamOutcome::kFailed;
    }
    if (inflating && !streamEnd) {
      // What is left in zlib's window comes out with no more input.
      for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(unpacked_.data());
        z.avail_out = static_cast<uInt>(unpacked_.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        const size_t got = unpacked_.size() - z.avail_out;
        if (got > 0 && !emit(reinterpret_cast<const uint8_t*>(unpacked_.data()), got)) {
          return refused();
        }
        if (rc == Z_STREAM_END) {
          streamEnd = true;
          break;
        }
        if (rc != Z_OK || got == 0) break;
      }
    }
    if (!streamEnd || outBytes != e.size || crc != e.crc) return StreamOutcome::kFailed;
    return std::nullopt;
  }

  Reader reader_;
  int fd_;
  int targetFd_;
  std::vector<ArchiveFile>& files_;
  const StreamHooks& hooks_;
  const std::function<bool()>& cancelled_;
  StreamResult result_;
  std::unordered_set<std::string> seen_;
  std::unordered_set<std::string> made_;
  std::vector<char> packed_;
  std::vector<char> unpacked_;
};

bool IsSymlink(const unz_file_info64& info) {
  return ((info.external_fa >> 16) & S_IFMT) == S_IFLNK;
}

}  // namespace

StreamResult StreamArchive(GrowingFile& file, const std::filesystem::path& target,
                           std::vector<ArchiveFile>& files, const StreamHooks& hooks,
                           const std::function<bool()>& cancelled) {
  files.clear();
  StreamResult failed;
  // Opened once: the file keeps being read under the name it gets when whole.
  UniqueFd fd(::open(file.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  UniqueFd targetFd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || !targetFd.valid()) return failed;
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Streamer streamer(file, fd.get(), targetFd.get(), files, hooks, cancelled);
  return streamer.Run();
}

bool DirectoryAgrees(const std::filesystem::path& path, const StreamResult& streamed) {
  if (streamed.outcome != StreamOutcome::kWhole || streamed.entries.empty()) return false;
  std::unique_ptr<ZipFile> zip = ZipFile::Open(path);
  if (!zip) return false;
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(zip->handle(), &global) != UNZ_OK ||
      global.number_entry != streamed.entries.size()) {
    return false;
  }
  size_t i = 0;
  uint64_t first = 0;
  for (int rc = unzGoToFirstFile(zip->handle()); rc == UNZ_OK;
       rc = unzGoToNextFile(zip->handle()), ++i) {
    if (i >= streamed.entries.size()) return false;
    const StreamedEntry& e = streamed.entries[i];
    unz_file_info64 info{};
    std::string stored;
    std::string unicode;
    uint64_t offset = 0;
    if (!zip->CurrentEntry(info, stored, &offset, &unicode)) return false;
    if (i == 0) first = offset;
    if ((info.flag & (kEncryptedFlag | kDescriptorFlag)) != 0 || IsSymlink(info) ||
        !unicode.empty() || info.compression_method != e.method || info.crc != e.crc ||
        info.compressed_size != e.packed || info.uncompressed_size != e.size || offset < first ||
        offset - first != e.offset - streamed.entries[0].offset) {
      return false;
    }
    const std::string name = EntryNameUtf8(stored, info.flag, unicode);
    if (IsRootEntryName(name)) {
      if (!e.path.empty()) return false;
      continue;
    }
    const std::optional<std::string> safe = SafeEntryName(name);
    if (!safe || *safe != e.path) return false;
  }
  return i == streamed.entries.size();
}

}  // namespace zantor
