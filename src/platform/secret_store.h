// Protected per-user storage of the remembered password.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/secure_string.h"

namespace zantor {

// What a change to the store came to.
struct SecretStoreResult {
  enum class Status { kDone, kNoService, kFailed };
  Status status = Status::kDone;
  std::string error;  // the service's own words for kFailed; may be empty

  explicit operator bool() const { return status == Status::kDone; }
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The password remembered for `userName`, or nothing. Never throws.
  virtual std::optional<SecureString> Lookup(const std::string& userName) = 0;
  // Replaces the password remembered for `userName`.
  virtual SecretStoreResult Store(const std::string& userName, const SecureString& password) = 0;
  // Forgets the password remembered for `userName`; done when there was none.
  virtual SecretStoreResult Forget(const std::string& userName) = 0;
};

// The Secret Service through libsecret. Without a running service every call
// fails quietly: nothing is remembered and nothing is written in the clear.
std::unique_ptr<SecretStore> MakeLibsecretStore();

}  // namespace zantor
