#include "core/account.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/atomic_file.h"
#include "platform/codepage.h"
#include "platform/program_paths.h"
#include "platform/regular_file.h"

namespace zantor {

namespace {

constexpr const char* kAccountFile = "cookie.dat";
constexpr size_t kAccountFileMax = 48;
// The name and its CR LF must fit in what LoadAccount reads back.
constexpr size_t kAccountNameMax = kAccountFileMax - 2;

}  // namespace

std::optional<Account> LoadAccount(const std::string& folder, int codePage, SecretStore* secrets) {
  const std::filesystem::path path = folder + kAccountFile;
  UniqueFd file = OpenRegularFile(path);
  if (!file.valid()) return std::nullopt;
  // An older file may hold the password: every buffer is wiped.
  char bytes[kAccountFileMax];
  size_t length = 0;
  while (length < kAccountFileMax) {
    ssize_t n = ReadSome(file.get(), bytes + length, kAccountFileMax - length);
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  std::string_view read(bytes, length);
  if (size_t nul = read.find('\0'); nul != std::string_view::npos) read = read.substr(0, nul);
  const SecureString text = SecretToUtf8(read, codePage);
  ::explicit_bzero(bytes, sizeof bytes);

  const size_t crlf = text.view().find("\r\n");
  if (crlf == std::string_view::npos) return std::nullopt;
  Account account;
  account.userName = std::string(text.view().substr(0, crlf));
  // The older form kept the password behind the name.
  account.password = text.view().substr(crlf + 2);
  if (account.password.empty() && !account.userName.empty() && secrets) {
    account.password = secrets->Lookup(account.userName).value_or(SecureString());
  }
  return account;
}

namespace {

// Replaces "cookie.dat" with `userName` and a CR LF; false when the name
// would not come back whole or the file cannot be replaced.
bool WriteAccountFile(const std::string& folder, int codePage, const std::string& userName) {
  std::string bytes = FromUtf8(userName, codePage);
  // A name that LoadAccount could not give back whole would store a wrong
  // account: keep the file (and the stored password) as they are.
  if (bytes.size() > kAccountNameMax || bytes.find('\0') != std::string::npos ||
      bytes.find("\r\n") != std::string::npos) {
    return false;
  }
  bytes += "\r\n";

  // The folder is made (private) on the first save.
  if (!MakePrivateFolder(folder)) return false;
  const std::string path = folder + kAccountFile;
  // A read-only file is not replaced.
  if (access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0) return false;
  // Written beside it and renamed, so a failed write leaves the old file whole.
  AtomicReplaceOptions options;
  options.mode = 0600;
  return ReplaceFileAtomically(path, bytes, options);
}

}  // namespace

bool SaveAccount(const std::string& folder, int codePage, const Account& account,
                 SecretStore* secrets) {
  return RememberAccount(folder, codePage, account, true, secrets).outcome !=
         RememberResult::Outcome::kFileNotWritten;
}

RememberResult RememberAccount(const std::string& folder, int codePage, const Account& account,
                               bool remember, SecretStore* secrets) {
  using Outcome = RememberResult::Outcome;
  if (remember) {
    if (!WriteAccountFile(folder, codePage, account.userName))
      return {Outcome::kFileNotWritten, {}};
    if (!secrets) return {Outcome::kNoSecretStore, {}};
    SecretStoreResult stored = secrets->Store(account.userName, account.password);
    switch (stored.status) {
      case SecretStoreResult::Status::kDone:
        return {Outcome::kRemembered, {}};
      case SecretStoreResult::Status::kNoService:
        return {Outcome::kNoSecretStore, {}};
      case SecretStoreResult::Status::kFailed:
        break;
    }
    return {Outcome::kSecretStoreFailed, std::move(stored.error)};
  }

  // The older form keeps the password in the clear behind the name: keep
  // only the name. Without a secret store, LoadAccount reads just the file.
  RememberResult result{Outcome::kForgotten, {}};
  if (std::optional<Account> kept = LoadAccount(folder, codePage, nullptr);
      kept && !kept->password.empty() && !WriteAccountFile(folder, codePage, kept->userName)) {
    result.outcome = Outcome::kNotForgotten;
  }
  // Without a service nothing can be stored there either.
  if (secrets) {
    SecretStoreResult forgotten = secrets->Forget(account.userName);
    if (forgotten.status == SecretStoreResult::Status::kFailed) {
      result = {Outcome::kNotForgotten, std::move(forgotten.error)};
    }
  }
  return result;
}

AccountMigration MigrateAccountFile(const std::string& folder, const std::string& olderFolder,
                                    int codePage, SecretStore* secrets) {
  AccountMigration result;
  const std::string path = folder + kAccountFile;
  std::string readFrom = folder;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && !olderFolder.empty() && olderFolder != folder) {
    const std::string older = olderFolder + kAccountFile;
    if (::stat(older.c_str(), &st) == 0 && S_ISREG(st.st_mode)) readFrom = olderFolder;
  }
  std::optional<Account> account = LoadAccount(readFrom, codePage, nullptr);
  if (!account) return result;
  const bool moving = readFrom != folder;
  if (!moving && account->password.empty()) return result;

  if (!account->password.empty()) {
    result.passwordInFile = true;
    if (secrets != nullptr && !account->userName.empty()) {
      SecretStoreResult stored = secrets->Store(account->userName, account->password);
      result.passwordToKeyring = stored.status == SecretStoreResult::Status::kDone;
      if (stored.status == SecretStoreResult::Status::kFailed) {
        result.keyringDetail = std::move(stored.error);
      }
    }
  }
  if (!WriteAccountFile(folder, codePage, account->userName)) {
    // The file stays where and as it was; the keyring's copy does no harm.
    result.passwordNotRemoved = result.passwordInFile;
    return result;
  }
  if (moving) {
    result.fileMoved = true;
    // Never a change below a system folder, or one of another user.
    const std::string older = readFrom + kAccountFile;
    result.oldFileKept = IsSystemFolder(readFrom) || ::unlink(older.c_str()) != 0;
    // A password left in the clear there is not gone.
    if (result.oldFileKept && result.passwordInFile) result.passwordNotRemoved = true;
  }
  return result;
}

}  // namespace zantor
