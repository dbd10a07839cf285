#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/regular_file.h"

namespace zantor {

// These codes mean that the file system cannot flush a folder, which counts as success.
bool SyncFolder(int folderFd) {
  if (::fsync(folderFd) == 0) return true;
  return errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
}

bool ReplaceFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                           const AtomicReplaceOptions& options, std::string* error,
                           int* errorNumber) {
  const std::filesystem::path temporary =
      options.temporary.empty() ? std::filesystem::path(path.string() + ".new") : options.temporary;
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto fail = [&](const std::string& what, const std::filesystem::path& file, int code) {
    if (error != nullptr)
      *error = what + " " + file.string() + ": " + std::generic_category().message(code);
    if (errorNumber != nullptr) *errorNumber = code;
    return false;
  };
  UniqueFd out(::open(temporary.c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      options.mode));
  if (!out.valid()) return fail("cannot create", temporary, errno);
  struct stat st {};
  if (::fstat(out.get(), &st) != 0) return fail("cannot create", temporary, errno);
  // Not ours to remove: whoever put a FIFO or a device there keeps it.
  if (!S_ISREG(st.st_mode)) return fail("cannot create", temporary, EINVAL);
  const auto discard = [&](int code) {
    out.Reset();
    ::unlink(temporary.c_str());
    return fail("cannot write", temporary, code);
  };
  if (!WriteAll(out.get(), bytes) || (options.durable && ::fsync(out.get()) != 0)) {
    return discard(errno);
  }
  if (::close(out.Release()) != 0) return discard(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return fail("cannot replace", path, code);
  }
  if (!options.durable) return true;
  UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folderFd.valid() || !SyncFolder(folderFd.get())) return fail("cannot flush", folder, errno);
  return true;
}

}  // namespace zantor
