// The stored account: the user name in "cookie.dat" (in the folder the program
// was started from), the password in the secret store.
#pragma once

#include <optional>
#include <string>

#include "platform/secret_store.h"

namespace zantor {

struct Account {
  std::string userName;
  std::string password;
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

}  // namespace zantor
