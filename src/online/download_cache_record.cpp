#include "online/download_cache_record.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/library_loader.h"
#include "platform/regular_file.h"

namespace zantor {
namespace {

// OpenSSL's libcrypto is opened when the first package is hashed, as libcurl
// (which brings it) is: linked, it would cost every start of the desktop
// program for a function most starts never use.
struct CryptoFunctions {
  EVP_MD_CTX* (*contextNew)() = nullptr;
  void (*contextFree)(EVP_MD_CTX*) = nullptr;
  const EVP_MD* (*sha256)() = nullptr;
  int (*init)(EVP_MD_CTX*, const EVP_MD*, ENGINE*) = nullptr;
  int (*update)(EVP_MD_CTX*, const void*, size_t) = nullptr;
  int (*final)(EVP_MD_CTX*, unsigned char*, unsigned*) = nullptr;
  bool loaded = false;
  std::string error;
};

const CryptoFunctions& Crypto() {
  static const CryptoFunctions functions = LoadLibraryFunctions<CryptoFunctions>(
      "libcrypto.so.3", [](const SymbolResolver& resolve, CryptoFunctions& f) {
        return resolve("EVP_MD_CTX_new", f.contextNew) &&
               resolve("EVP_MD_CTX_free", f.contextFree) && resolve("EVP_sha256", f.sha256) &&
               resolve("EVP_DigestInit_ex", f.init) && resolve("EVP_DigestUpdate", f.update) &&
               resolve("EVP_DigestFinal_ex", f.final);
      });
  return functions;
}

constexpr size_t kHashDigits = 64;
constexpr size_t kMaxRecordBytes = 256;
constexpr size_t kReadBlock = 1 << 20;

// The file itself, never where a link in its place points.
UniqueFd OpenNoFollow(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  UniqueFd file(fd);
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  const int status = ::fcntl(file.get(), F_GETFL);
  if (status >= 0) ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK);
  return file;
}

std::optional<uint64_t> RegularSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool IsLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string DownloadRecordPath(const std::string& path) { return path + kDownloadRecordSuffix; }

std::optional<DownloadRecord> HashFile(const std::string& path) {
  // Without libcrypto nothing is recorded, so nothing is used unproven.
  const CryptoFunctions& crypto = Crypto();
  if (!crypto.loaded) return std::nullopt;
  UniqueFd file = OpenNoFollow(path);
  if (!file.valid()) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(crypto.contextNew(),
                                                             crypto.contextFree);
  if (!context || crypto.init(context.get(), crypto.sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  std::vector<unsigned char> block(kReadBlock);
  DownloadRecord record;
  for (;;) {
    const ssize_t got = ReadSome(file.get(), block.data(), block.size());
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    if (crypto.update(context.get(), block.data(), static_cast<size_t>(got)) != 1) {
      return std::nullopt;
    }
    record.size += static_cast<uint64_t>(got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (crypto.final(context.get(), digest, &length) != 1) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned i = 0; i < length; ++i) {
    record.sha256.push_back(kDigits[digest[i] >> 4]);
    record.sha256.push_back(kDigits[digest[i] & 0xf]);
  }
  return record;
}

std::string FormatDownloadRecord(const DownloadRecord& record) {
  return "sha256 " + record.sha256 + "\nsize " + std::to_string(record.size) + "\n";
}

std::optional<DownloadRecord> ParseDownloadRecord(std::string_view text) {
  constexpr std::string_view kHashKey = "sha256 ";
  constexpr std::string_view kSizeKey = "size ";
  if (!text.starts_with(kHashKey)) return std::nullopt;
  text.remove_prefix(kHashKey.size());
  if (text.size() < kHashDigits + 1 || text[kHashDigits] != '\n') return std::nullopt;
  DownloadRecord record;
  record.sha256 = std::string(text.substr(0, kHashDigits));
  if (!IsLowerHex(record.sha256)) return std::nullopt;
  text.remove_prefix(kHashDigits + 1);
  if (!text.starts_with(kSizeKey) || !text.ends_with('\n')) return std::nullopt;
  text.remove_prefix(kSizeKey.size());
  text.remove_suffix(1);
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (record.size > (UINT64_MAX - digit) / 10) return std::nullopt;
    record.size = record.size * 10 + digit;
  }
  return record;
}

bool WriteDownloadRecord(const std::string& path, const DownloadRecord& record,
                         std::string* error) {
  AtomicReplaceOptions options;
  options.mode = 0600;
  return ReplaceFileAtomically(DownloadRecordPath(path), FormatDownloadRecord(record), options,
                               error);
}

std::optional<DownloadRecord> ReadDownloadRecord(const std::string& path) {
  UniqueFd file = OpenNoFollow(DownloadRecordPath(path));
  if (!file.valid()) return std::nullopt;
  char text[kMaxRecordBytes + 1];
  size_t have = 0;
  while (have < sizeof text) {
    const ssize_t got = ReadSome(file.get(), text + have, sizeof text - have);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  if (have > kMaxRecordBytes) return std::nullopt;
  return ParseDownloadRecord(std::string_view(text, have));
}

bool MatchesDownloadRecord(const std::string& path) {
  const std::optional<DownloadRecord> record = ReadDownloadRecord(path);
  if (!record || RegularSize(path) != record->size) return false;
  return HashFile(path) == record;
}

}  // namespace zantor
