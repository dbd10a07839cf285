#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "install/copy_tree.h"
#include "install/file_io.h"
#include "install/install_run.h"
#include "platform/atomic_file.h"
#include "platform/directory.h"
#include "platform/regular_file.h"

namespace zantor::install_detail {

namespace {

std::optional<std::string> ReadAllBytes(int fd, size_t maxBytes) {
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ReadSome(fd, buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > maxBytes) return std::nullopt;
  }
}

}  // namespace

ConfigReplace ReplaceDeviceConfig(const std::filesystem::path& source,
                                  const std::filesystem::path& device,
                                  const std::filesystem::path& relative) {
  constexpr size_t kMaxConfigBytes = 1 << 20;
  ConfigReplace result;
  const auto fail = [&](InstallError error) {
    result.error = error;
    return result;
  };
  std::string bytes;
  {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
      return fail(InstallError::kCopyFailed);
    }
    std::optional<std::string> read = ReadAllBytes(in.get(), kMaxConfigBytes);
    if (!read) return fail(InstallError::kCopyFailed);
    bytes = std::move(*read);
  }
  const std::filesystem::path dest = ResolveNoCase(device, relative);
  const std::filesystem::path folder = dest.parent_path();
  struct stat oldSt {};
  const bool existed = ::lstat(dest.c_str(), &oldSt) == 0;
  if (existed && !S_ISREG(oldSt.st_mode)) return fail(InstallError::kCopyFailed);
  std::filesystem::path temporary;
  UniqueFd out;
  for (int attempt = 0; attempt < 100 && !out.valid(); ++attempt) {
    temporary = folder / CopyTemporaryName(attempt);
    out = UniqueFd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid() && errno != EEXIST) break;
  }
  const auto noSpace = [](int code) { return code == ENOSPC || code == EDQUOT; };
  if (!out.valid()) {
    return fail(noSpace(errno) ? InstallError::kMediumFull : InstallError::kCopyFailed);
  }
  const auto discard = [&](InstallError error) {
    out.Reset();
    ::unlink(temporary.c_str());
    return fail(error);
  };
  if (!WriteAll(out.get(), bytes) || ::fsync(out.get()) != 0) {
    return discard(noSpace(errno) ? InstallError::kMediumFull : InstallError::kFlushFailed);
  }
  // FUSE file systems may report a write error only at close.
  if (::close(out.Release()) != 0) {
    return discard(noSpace(errno) ? InstallError::kMediumFull : InstallError::kFlushFailed);
  }
  {
    // What the card kept, not what the cache still holds.
    UniqueFd back(::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!back.valid()) return discard(InstallError::kVerifyFailed);
    ::posix_fadvise(back.get(), 0, 0, POSIX_FADV_DONTNEED);
    std::optional<std::string> kept = ReadAllBytes(back.get(), kMaxConfigBytes + 1);
    if (!kept || *kept != bytes) return discard(InstallError::kVerifyFailed);
  }
  // The replaced file's permissions carry over (FAT mounts may refuse).
  if (existed) ::chmod(temporary.c_str(), oldSt.st_mode & 07777);
  if (::rename(temporary.c_str(), dest.c_str()) != 0) return discard(InstallError::kCopyFailed);
  UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folderFd.valid() || !SyncFolder(folderFd.get())) {
    // Renamed, so the old file is gone: only not yet confirmed.
    result.error = InstallError::kFlushFailed;
    return result;
  }
  result.ok = true;
  result.bytes = bytes.size();
  result.written = dest;
  return result;
}

}  // namespace zantor::install_detail
