// Protected per-user storage of the remembered password.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace zantor {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The password remembered for `userName`, or nothing. Never throws.
  virtual std::optional<std::string> Lookup(const std::string& userName) = 0;
  // Replaces the password remembered for `userName`; false when not stored.
  virtual bool Store(const std::string& userName, const std::string& password) = 0;
};

// The Secret Service through libsecret. Without a running service every call
// fails quietly: nothing is remembered and nothing is written in the clear.
std::unique_ptr<SecretStore> MakeLibsecretStore();

}  // namespace zantor
