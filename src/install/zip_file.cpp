#include "install/zip_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "install/file_io.h"

namespace zantor {

using install_detail::OpenRegularFile;
using install_detail::UniqueFd;

struct ZipFile::Source {
  struct Window {
    std::unique_ptr<uint8_t[]> data;  // left uninitialised: only read bytes are used
    size_t capacity = 0;
    uint64_t start = 0;
    size_t length = 0;
    uint64_t lastUse = 0;
  };

  UniqueFd fd;
  // Where the archive starts in the file: minizip sees the file from here on.
  uint64_t base = 0;
  bool noStart = false;  // minizip finds the start itself (base stays 0)
  uint64_t size = 0;     // from `base` to the end of the file
  uint64_t pos = 0;
  uint64_t tick = 0;
  bool error = false;
  size_t windowBytes = 0;
  Window windows[2];

  Window* Find(uint64_t at) {
    for (Window& w : windows) {
      if (w.length > 0 && at >= w.start && at < w.start + w.length) return &w;
    }
    return nullptr;
  }

  // Fills `w` so that it covers `at`. A window that would run past the end
  // is moved back to end with the file: minizip searches the last 64 KiB
  // backwards 1 KiB at a time for the end records, and that search and the
  // central directory of an ordinary archive then take one read together.
  bool Fill(Window& w, uint64_t at) {
    // Small archives get windows of their own size.
    size_t capacity = static_cast<size_t>(std::min<uint64_t>(windowBytes, size));
    if (w.capacity < capacity) {
      w.data = std::make_unique_for_overwrite<uint8_t[]>(capacity);
      w.capacity = capacity;
    }
    uint64_t start = std::min<uint64_t>(at, size - capacity);
    size_t want = static_cast<size_t>(std::min<uint64_t>(capacity, size - start));
    size_t got = 0;
    while (got < want) {
      ssize_t n =
          ::pread(fd.get(), w.data.get() + got, want - got, static_cast<off_t>(base + start + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    w.start = start;
    w.length = got;
    // The file may have shrunk since it was opened.
    return at >= start && at < start + got;
  }

  size_t Read(void* buffer, size_t size_) {
    // minizip asks after a short read; an earlier miss (its zip64 search
    // before the start of a small view) says nothing of this one.
    error = false;
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < size_ && pos < size) {
      Window* w = Find(pos);
      if (w == nullptr) {
        if (size_ - done >= windowBytes) {
          // A large read goes straight to the caller's buffer.
          ssize_t n = ::pread(fd.get(), out + done, size_ - done, static_cast<off_t>(base + pos));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            error = n < 0;
            break;
          }
          done += static_cast<size_t>(n);
          pos += static_cast<uint64_t>(n);
          continue;
        }
        w = windows[0].lastUse <= windows[1].lastUse ? &windows[0] : &windows[1];
        if (!Fill(*w, pos)) {
          error = true;
          break;
        }
      }
      w->lastUse = ++tick;
      size_t offset = static_cast<size_t>(pos - w->start);
      size_t part = std::min(w->length - offset, size_ - done);
      std::memcpy(out + done, w->data.get() + offset, part);
      done += part;
      pos += part;
    }
    // minizip reads only what a sound archive holds; a short read means a
    // damaged one, and its byte readers need the error flag to tell EOF apart.
    if (done < size_) error = true;
    return done;
  }
};

namespace {

using Source = ZipFile::Source;

using install_detail::Le32;
using install_detail::Le64;

// The offset in the file at which the archive starts, past leading bytes
// such as a package header. minizip is shown the file from there on: it
// corrects for leading bytes through the classic end record only (it looks
// for the zip64 end record at the offset its locator gives, which counts
// from the start of the archive, and misses it), and it keeps its correction
// to itself, while the central directory records are also read here.
uint64_t ArchiveStart(int fd, uint64_t fileSize) {
  constexpr size_t kEndRecord = 22;
  constexpr size_t kLocator = 20;
  constexpr size_t kZip64Record = 56;  // without extensible data, as every writer leaves it
  const size_t tail = static_cast<size_t>(
      std::min<uint64_t>(fileSize, 0xffff + kEndRecord + kLocator + kZip64Record));
  std::vector<uint8_t> bytes(tail);
  if (tail < kEndRecord || !install_detail::PreadFull(fd, bytes.data(), tail, fileSize - tail)) {
    return 0;
  }
  const uint64_t tailStart = fileSize - tail;
  // The end record nearest the end of the file is the one minizip takes.
  for (size_t at = tail - kEndRecord + 1; at-- > 0;) {
    if (Le32(&bytes[at]) != 0x06054b50) continue;
    if (at >= kLocator + kZip64Record && Le32(&bytes[at - kLocator]) == 0x07064b50) {
      const size_t locator = at - kLocator;
      const size_t record = locator - kZip64Record;
      if (Le32(&bytes[record]) != 0x06064b50) return 0;
      const uint64_t recordInFile = tailStart + record;
      const uint64_t recordInArchive = Le64(&bytes[locator + 8]);
      return recordInArchive <= recordInFile ? recordInFile - recordInArchive : 0;
    }
    // The central directory ends where the end record begins.
    const uint64_t directoryEnd = uint64_t{Le32(&bytes[at + 12])} + Le32(&bytes[at + 16]);
    const uint64_t recordInFile = tailStart + at;
    return directoryEnd <= recordInFile ? recordInFile - directoryEnd : 0;
  }
  return 0;
}

voidpf OpenFn(voidpf opaque, const void* filename, int mode) {
  auto* source = static_cast<Source*>(opaque);
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  source->fd = OpenRegularFile(static_cast<const char*>(filename));
  if (!source->fd.valid()) return nullptr;
  struct stat st {};
  if (::fstat(source->fd.get(), &st) != 0) return nullptr;
  source->base =
      source->noStart ? 0 : ArchiveStart(source->fd.get(), static_cast<uint64_t>(st.st_size));
  source->size = static_cast<uint64_t>(st.st_size) - source->base;
  ::posix_fadvise(source->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return source;
}

uLong ReadFn(voidpf, voidpf stream, void* buf, uLong size) {
  return static_cast<uLong>(static_cast<Source*>(stream)->Read(buf, size));
}

uLong WriteFn(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T TellFn(voidpf, voidpf stream) { return static_cast<Source*>(stream)->pos; }

long SeekFn(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* source = static_cast<Source*>(stream);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      base = 0;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = source->pos;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = source->size;
      break;
    default:
      return -1;
  }
  if (offset > UINT64_MAX - base) return -1;
  // Reads past the end return nothing, which minizip takes as an error.
  source->pos = base + offset;
  return 0;
}

int CloseFn(voidpf, voidpf stream) {
  static_cast<Source*>(stream)->fd.Reset();
  return 0;
}

int ErrorFn(voidpf, voidpf stream) { return static_cast<Source*>(stream)->error ? 1 : 0; }

}  // namespace

ZipFile::ZipFile() : source_(std::make_unique<Source>()) {}

ZipFile::~ZipFile() {
  if (handle_ != nullptr) unzClose(handle_);
}

std::unique_ptr<ZipFile> ZipFile::Open(const std::filesystem::path& path, size_t windowBytes) {
  std::unique_ptr<ZipFile> zip(new ZipFile());
  zip->source_->windowBytes = std::max<size_t>(windowBytes, size_t{64} * 1024);
  zlib_filefunc64_def functions{};
  functions.zopen64_file = OpenFn;
  functions.zread_file = ReadFn;
  functions.zwrite_file = WriteFn;
  functions.ztell64_file = TellFn;
  functions.zseek64_file = SeekFn;
  functions.zclose_file = CloseFn;
  functions.zerror_file = ErrorFn;
  functions.opaque = zip->source_.get();
  zip->handle_ = unzOpen2_64(path.c_str(), &functions);
  if (zip->handle_ == nullptr && zip->source_->base != 0) {
    // An archive of no entry after leading bytes is opened by minizip only
    // with its own correction; it has no record to read here.
    zip->source_->noStart = true;
    zip->handle_ = unzOpen2_64(path.c_str(), &functions);
  }
  if (zip->handle_ == nullptr) return nullptr;
  return zip;
}

bool ZipFile::CurrentEntry(unz_file_info64& info, std::string& name, uint64_t* localOffset,
                           std::string* unicodeName) {
  if (unicodeName != nullptr) unicodeName->clear();
  if (unzGetCurrentFileInfo64(handle_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
    return false;
  }
  // The record read again from its own bytes: name and extra field whole.
  constexpr size_t kFixed = 46;
  const size_t length = kFixed + info.size_filename + info.size_file_extra;
  std::vector<uint8_t> record(length);
  const uint64_t at = source_->base + unzGetOffset64(handle_);
  if (!install_detail::PreadFull(source_->fd.get(), record.data(), length, at) ||
      Le32(record.data()) != 0x02014b50) {
    return false;
  }
  name.assign(reinterpret_cast<const char*>(&record[kFixed]), info.size_filename);
  uint64_t offset = Le32(&record[42]);
  // The zip64 extra field holds, in this order, the fields whose record value is all ones.
  size_t extra = kFixed + info.size_filename;
  const size_t end = extra + info.size_file_extra;
  while (extra + 4 <= end) {
    const size_t start = extra;
    const unsigned id = record[extra] | record[extra + 1] << 8;
    const size_t size = record[extra + 2] | record[extra + 3] << 8;
    size_t field = extra + 4;
    const size_t fieldEnd = std::min(end, field + size);
    if (id == 0x0001) {
      auto take = [&](auto& value, uint64_t stored) {
        if (stored != 0xffffffff) return;
        if (field + 8 > fieldEnd) return;
        value = Le64(&record[field]);
        field += 8;
      };
      take(info.uncompressed_size, Le32(&record[24]));
      take(info.compressed_size, Le32(&record[20]));
      take(offset, Le32(&record[42]));
    } else if (id == 0x7075 && unicodeName != nullptr && field + 5 <= fieldEnd &&
               record[field] == 1) {
      // Version 1: the CRC-32 of the stored name it stands for, then the name.
      const uint32_t crc = Le32(&record[field + 1]);
      const auto* stored = reinterpret_cast<const Bytef*>(name.data());
      if (crc32_z(crc32(0, nullptr, 0), stored, name.size()) == crc) {
        unicodeName->assign(reinterpret_cast<const char*>(&record[field + 5]),
                            fieldEnd - field - 5);
      }
    }
    extra = start + 4 + size;
  }
  if (localOffset != nullptr) *localOffset = offset;
  return true;
}

std::optional<uint64_t> ZipFile::DataStart(uint64_t localOffset) {
  uint8_t local[30];
  if (localOffset > source_->size ||
      !install_detail::PreadFull(source_->fd.get(), local, sizeof local,
                                 source_->base + localOffset) ||
      Le32(local) != 0x04034b50) {
    return std::nullopt;
  }
  return localOffset + sizeof local + (local[26] | local[27] << 8) + (local[28] | local[29] << 8);
}

ZipFile::ReadResult ZipFile::ReadEntry(const Member& member,
                                       const std::function<bool(const char*, size_t)>& sink) {
  const int fd = source_->fd.get();
  uint8_t local[30];
  if (!install_detail::PreadFull(fd, local, sizeof local, source_->base + member.localOffset) ||
      Le32(local) != 0x04034b50) {
    return ReadResult::kDamaged;
  }
  uint64_t at = source_->base + member.localOffset + sizeof local + (local[26] | local[27] << 8) +
                (local[28] | local[29] << 8);
  if (member.packedSize > source_->size || (member.method != 0 && member.method != Z_DEFLATED)) {
    return ReadResult::kDamaged;
  }
  constexpr size_t kPiece = size_t{256} * 1024;
  if (packed_.size() < kPiece) packed_.resize(kPiece);
  if (member.method != 0 && unpacked_.size() < kPiece) unpacked_.resize(kPiece);

  z_stream stream{};
  const bool inflating = member.method == Z_DEFLATED;
  if (inflating && inflateInit2(&stream, -MAX_WBITS) != Z_OK) return ReadResult::kDamaged;
  uLong crc = crc32(0, nullptr, 0);
  uint64_t left = member.packedSize;
  uint64_t out = 0;
  ReadResult result = ReadResult::kIntact;
  bool ended = !inflating;
  while (result == ReadResult::kIntact && left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kPiece));
    if (!install_detail::PreadFull(fd, packed_.data(), want, at)) {
      result = ReadResult::kDamaged;
      break;
    }
    at += want;
    left -= want;
    if (!inflating) {
      crc = crc32_z(crc, reinterpret_cast<const Bytef*>(packed_.data()), want);
      out += want;
      if (!sink(packed_.data(), want)) result = ReadResult::kStopped;
      continue;
    }
    stream.next_in = reinterpret_cast<Bytef*>(packed_.data());
    stream.avail_in = static_cast<uInt>(want);
    do {
      stream.next_out = reinterpret_cast<Bytef*>(unpacked_.data());
      stream.avail_out = static_cast<uInt>(unpacked_.size());
      const int rc = inflate(&stream, Z_NO_FLUSH);
      const size_t got = unpacked_.size() - stream.avail_out;
      if (rc == Z_STREAM_END) {
        ended = true;
      } else if (rc == Z_BUF_ERROR) {
        break;  // wants more input
      } else if (rc != Z_OK) {
        result = ReadResult::kDamaged;
        break;
      }
      out += got;
      if (out > member.size) {
        result = ReadResult::kDamaged;
        break;
      }
      crc = crc32_z(crc, reinterpret_cast<const Bytef*>(unpacked_.data()), got);
      if (got > 0 && !sink(unpacked_.data(), got)) result = ReadResult::kStopped;
    } while (result == ReadResult::kIntact && !ended &&
             (stream.avail_in > 0 || stream.avail_out == 0));
    if (ended && (stream.avail_in > 0 || left > 0)) result = ReadResult::kDamaged;
  }
  if (inflating) inflateEnd(&stream);
  if (result != ReadResult::kIntact) return result;
  return ended && out == member.size && static_cast<uint32_t>(crc) == member.crc
             ? ReadResult::kIntact
             : ReadResult::kDamaged;
}

}  // namespace zantor
