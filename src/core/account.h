// The stored account: the user name in "cookie.dat" (in the per-user config
// folder), the password in the secret store.
#pragma once

#include <optional>
#include <string>

#include "platform/secret_store.h"

namespace zantor {

struct Account {
  std::string userName;
  SecureString password;
};

// The account kept in `folder` (ending in "/"), its text in `codePage`; the
// password from `secrets` (may be null) unless the file holds the older form
// with the password behind the name. Nothing when the file is missing,
// unreadable or has no CR LF.
std::optional<Account> LoadAccount(const std::string& folder, int codePage, SecretStore* secrets);

// Writes the user name to "cookie.dat" in `folder` and the password to
// `secrets` (may be null). False, with the file and password left as they
// were, when the name cannot be stored whole or the file cannot be replaced.
bool SaveAccount(const std::string& folder, int codePage, const Account& account,
                 SecretStore* secrets);

// What a login did with "Remember me".
struct RememberResult {
  enum class Outcome {
    kRemembered,         // name in the file, password in the secret store
    kForgotten,          // box unticked: no password is kept any more
    kFileNotWritten,     // the account file could not be replaced: nothing changed
    kNoSecretStore,      // only the name was kept: there is no secret store
    kSecretStoreFailed,  // only the name was kept: the secret store refused
    kNotForgotten,       // box unticked, but a password is still kept
  };
  Outcome outcome = Outcome::kRemembered;
  std::string detail;  // the secret store's own words, may be empty

  bool TellsTheUser() const {
    return outcome != Outcome::kRemembered && outcome != Outcome::kForgotten;
  }
};

// Keeps the account of a login as "Remember me" (`remember`) asks. Ticked:
// SaveAccount, saying when the password did not reach the secret store.
// Unticked: the password goes from the secret store and from an account file
// of the older form (its name stays); a file of the newer form is left alone.
RememberResult RememberAccount(const std::string& folder, int codePage, const Account& account,
                               bool remember, SecretStore* secrets);

// What became of an account file of an older version.
struct AccountMigration {
  bool fileMoved = false;           // from the older folder to the new one
  bool oldFileKept = false;         // moved, but the old file could not be removed
  bool passwordInFile = false;      // the file held the password in the clear
  bool passwordToKeyring = false;   // ... which the secret store now keeps
  bool passwordNotRemoved = false;  // ... and the file could not be rewritten
  std::string keyringDetail;        // the secret store's words when it refused
};

// Brings the account file into its place: a "cookie.dat" in `olderFolder`
// (may be empty) when `folder` has none is moved to `folder` (made private
// when missing); a password kept in the clear in the file goes to `secrets`
// when one answers, and the file is rewritten with the name only. The
// password moved (or dropped) is not handed back: LoadAccount finds it in the
// store.
AccountMigration MigrateAccountFile(const std::string& folder, const std::string& olderFolder,
                                    int codePage, SecretStore* secrets);

}  // namespace zantor
