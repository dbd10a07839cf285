#include "core_fixture.h"

namespace zantor::test {

std::optional<SecureString> MemorySecretStore::Lookup(const std::string& userName) {
  ++lookups;
  auto it = items.find(userName);
  if (it == items.end()) return std::nullopt;
  return it->second;
}

SecretStoreResult MemorySecretStore::Store(const std::string& userName,
                                           const SecureString& password) {
  ++stores;
  if (!failure) return failure;
  items[userName] = std::string(password.view());
  return {};
}

SecretStoreResult MemorySecretStore::Forget(const std::string& userName) {
  if (!failure) return failure;
  items.erase(userName);
  return {};
}

Services CoreServices::Make() const {
  Services services;
  std::vector<std::string> media = roots;
  services.listMediaRoots = [media] { return media; };
  services.languages = languages;
  services.isLanguageInstalled = [](uint16_t) { return true; };
  services.secrets = secrets;
  services.programFolder = program.str();
  services.accountFolder = account.str();
  return services;
}

}  // namespace zantor::test
