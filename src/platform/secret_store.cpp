#include "platform/secret_store.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "platform/glib_loader.h"

namespace zantor {
namespace {

const SecretSchema* AccountSchema() {
  static const SecretSchema schema = {"org.updatezantor.Account",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Without a session bus address and without the per-user bus socket, GLib would
// try to autolaunch a bus (or wait for one); there is no Secret Service to reach
// then, so say so at once.
bool SessionBusReachable() {
  const char* address = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  const std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// The attributes that name the entry of `userName`; they borrow its text.
Attributes UserAttributes(const std::string& userName) {
  Attributes attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("user"),
                      const_cast<char*>(userName.c_str()));
  return attributes;
}

// Without libsecret there is no keyring to reach, as without a service.
bool ServiceReachable() { return SessionBusReachable() && Secret().loaded; }

class LibsecretStore final : public SecretStore {
 public:
  std::optional<SecureString> Lookup(const std::string& userName) override {
    if (!ServiceReachable()) return std::nullopt;
    GError* error = nullptr;
    gchar* secret = Secret().passwordLookupvSync(AccountSchema(), UserAttributes(userName).get(),
                                                 nullptr, &error);
    if (error != nullptr) g_error_free(error);
    if (secret == nullptr) return std::nullopt;
    SecureString password(secret);
    Secret().passwordFree(secret);  // wipes the copy libsecret made
    return password;
  }

  SecretStoreResult Store(const std::string& userName, const SecureString& password) override {
    if (!ServiceReachable()) return {SecretStoreResult::Status::kNoService, {}};
    const std::string label = "UpdateZantor account " + userName;
    GError* error = nullptr;
    const gboolean ok = Secret().passwordStorevSync(AccountSchema(), UserAttributes(userName).get(),
                                                    SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                    password.c_str(), nullptr, &error);
    return Outcome(ok, error);
  }

  SecretStoreResult Forget(const std::string& userName) override {
    if (!ServiceReachable()) return {SecretStoreResult::Status::kNoService, {}};
    GError* error = nullptr;
    // False without an error only when there was nothing to forget.
    Secret().passwordClearvSync(AccountSchema(), UserAttributes(userName).get(), nullptr, &error);
    return Outcome(true, error);
  }

 private:
  // Takes `error`. A bus that cannot be reached, or one without the service
  // (no keyring daemon), is a missing service, not a refusal.
  static SecretStoreResult Outcome(gboolean ok, GError* error) {
    if (error == nullptr) {
      return ok ? SecretStoreResult{} : SecretStoreResult{SecretStoreResult::Status::kFailed, {}};
    }
    SecretStoreResult result{SecretStoreResult::Status::kFailed, error->message};
    const GQuark dbusError = Secret().dbusErrorQuark();
    if (error->domain == Secret().ioErrorQuark() ||
        g_error_matches(error, dbusError, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, dbusError, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
        g_error_matches(error, dbusError, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND)) {
      result.status = SecretStoreResult::Status::kNoService;
    }
    g_error_free(error);
    return result;
  }
};

}  // namespace

std::unique_ptr<SecretStore> MakeLibsecretStore() { return std::make_unique<LibsecretStore>(); }

}  // namespace zantor
