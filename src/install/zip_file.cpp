#include "install/zip_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
  uint64_t size = 0;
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
          ::pread(fd.get(), w.data.get() + got, want - got, static_cast<off_t>(start + got));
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
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < size_ && pos < size) {
      Window* w = Find(pos);
      if (w == nullptr) {
        if (size_ - done >= windowBytes) {
          // A large read goes straight to the caller's buffer.
          ssize_t n = ::pread(fd.get(), out + done, size_ - done, static_cast<off_t>(pos));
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

voidpf OpenFn(voidpf opaque, const void* filename, int mode) {
  auto* source = static_cast<Source*>(opaque);
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  source->fd = OpenRegularFile(static_cast<const char*>(filename));
  if (!source->fd.valid()) return nullptr;
  struct stat st {};
  if (::fstat(source->fd.get(), &st) != 0) return nullptr;
  source->size = static_cast<uint64_t>(st.st_size);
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
  zip->source_->windowBytes = std::max<size_t>(windowBytes, 64 * 1024);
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
  if (zip->handle_ == nullptr) return nullptr;
  return zip;
}

bool ZipFile::CurrentEntry(unz_file_info64& info, std::string& name) {
  if (unzGetCurrentFileInfo64(handle_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
    return false;
  }
  // Ask for the name with a buffer of the reported length, so it is never cut.
  std::vector<char> buffer(info.size_filename + 1, '\0');
  if (unzGetCurrentFileInfo64(handle_, &info, buffer.data(), buffer.size(), nullptr, 0, nullptr,
                              0) != UNZ_OK) {
    return false;
  }
  name.assign(buffer.data(), info.size_filename);
  return true;
}

}  // namespace zantor
