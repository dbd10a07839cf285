// What the core tests share: services built from temporary folders, and an
// in-memory stand-in for the Secret Service where the real one is not the point.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/global_data.h"
#include "support/temp_dir.h"

namespace zantor::test {

class MemorySecretStore : public SecretStore {
 public:
  std::optional<SecureString> Lookup(const std::string& userName) override;
  SecretStoreResult Store(const std::string& userName, const SecureString& password) override;
  SecretStoreResult Forget(const std::string& userName) override;

  std::map<std::string, std::string> items;
  int lookups = 0;
  int stores = 0;
  SecretStoreResult failure{};  // what every change answers instead, unless done
};

// Services over temporary folders: no language modules (an empty program
// folder), the given media roots, English locale, the account in `account`.
struct CoreServices {
  TempDir program;
  TempDir account;
  std::vector<std::string> roots;
  LocaleLanguages languages;
  std::shared_ptr<SecretStore> secrets;

  Services Make() const;
};

}  // namespace zantor::test
