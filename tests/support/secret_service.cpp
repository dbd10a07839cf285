/*
 * Runs a gnome-keyring-daemon on a private bus and points DBUS_SESSION_BUS_ADDRESS of the test
 * process at it, so that libsecret reaches this keyring. Start saves the old address, prepares
 * private folders, starts the bus, hands the keyring its password on stdin and polls until a
 * default collection exists. Stop goes the other way, and its order matters: first the shared
 * connection is kept from ending the process, then the keyring ends, then the bus.
 * SharedSecretService wraps one such object for the whole process.
 */
#include "support/secret_service.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace zantor::test {
namespace {

// Calls a method over a private connection (not the process's shared bus).
GVariant* Call(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
               const char* method, GVariant* args) {
  // Waits at most 2000 ms and returns null on an error, whose details are dropped. A floating
  // `args` is consumed by the call, and the caller must unref the reply.
  return g_dbus_connection_call_sync(bus, dest, path, iface, method, args, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
}

// True once the Secret Service answers with a default collection.
bool KeyringReady(GDBusConnection* bus) {
  GVariant* reply =
      Call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
           "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"));
  if (reply == nullptr) return false;
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  // ReadAlias answers "/" when no collection has the alias. The path is borrowed from the reply,
  // so it is compared before the unref.
  const bool ready = path != nullptr && std::strcmp(path, "/") != 0;
  g_variant_unref(reply);
  return ready;
}

}  // namespace

bool PrivateSecretService::Installed() {
  return OnPath("dbus-daemon") && OnPath("gnome-keyring-daemon");
}

PrivateSecretService::~PrivateSecretService() { Stop(); }

bool PrivateSecretService::Start(bool withKeyring, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    Stop();
    return false;
  };
  if (started_) return fail("already started");
  if (!Installed()) return fail("dbus-daemon or gnome-keyring-daemon is not installed");
  // Set before the first change, because Stop returns at once while this is false and the failures
  // below rely on it to clean up.
  started_ = true;
  // Stays empty when the variable was not set, which tells Stop to unset it instead of restoring a
  // value.
  if (const char* old = ::getenv("DBUS_SESSION_BUS_ADDRESS")) savedAddress_ = old;

  std::string pattern = (std::filesystem::temp_directory_path() / "zantor-secrets-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return fail("mkdtemp failed");
  folder_ = pattern;
  std::error_code ec;
  std::filesystem::create_directories(folder_ / "home/share", ec);
  std::filesystem::create_directories(folder_ / "run", ec);
  // XDG_RUNTIME_DIR is expected to be accessible to its owner only.
  std::filesystem::permissions(folder_ / "run", std::filesystem::perms::owner_all, ec);

  std::string busError;
  if (!bus_.Start(&busError)) return fail(busError);
  address_ = bus_.address();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  if (!withKeyring) return true;

  const std::string home = (folder_ / "home").string();
  int passwordPipe[2];
  // With --unlock the daemon takes the password from stdin; closing the write end after the write
  // marks its end.
  if (::pipe2(passwordPipe, O_CLOEXEC) != 0) return fail("pipe failed");
  keyringPid_ = Spawn(
      {"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"},
      {"HOME=" + home, "XDG_DATA_HOME=" + home + "/share",
       "XDG_RUNTIME_DIR=" + (folder_ / "run").string(), "DBUS_SESSION_BUS_ADDRESS=" + address_},
      passwordPipe[0], -1);
  ::close(passwordPipe[0]);
  // The login keyring's password; an empty one leaves the keyring uncreated.
  const char password[] = "zantor-test";
  // sizeof counts the terminating zero, so one byte less is sent: 11 bytes here.
  const bool written = ::write(passwordPipe[1], password, sizeof password - 1) > 0;
  ::close(passwordPipe[1]);
  if (keyringPid_ < 0 || !written) return fail("gnome-keyring-daemon did not start");

  GError* gerror = nullptr;
  // The message bus flag makes GDBus send the Hello call that a bus expects before anything else.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &gerror);
  if (bus == nullptr) {
    const std::string why = gerror ? gerror->message : "no connection";
    if (gerror) g_error_free(gerror);
    return fail("cannot reach the private bus: " + why);
  }
  bool ready = false;
  // 200 rounds with 50 ms pauses give about ten seconds when the calls fail at once; a call that
  // runs into its own timeout makes a round longer.
  for (int i = 0; i < 200 && !ready; ++i) {
    ready = KeyringReady(bus);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!ready) return fail("gnome-keyring-daemon offers no default collection");
  return true;
}

void PrivateSecretService::Stop() {
  if (!started_) return;
  started_ = false;
  // If the bus never came up, the variable still holds the old address, and asking for the shared
  // connection could reach the user's own session bus.
  if (bus_.running()) {
    // The process's shared connection ends the process when its bus goes away
    // unless told otherwise; libsecret keeps a service object on it.
    secret_service_disconnect();
    if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(shared, FALSE);
      g_object_unref(shared);
    }
  }
  EndProcess(keyringPid_);
  bus_.Stop();
  if (savedAddress_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // Cleared so that a later Start in an environment without the variable does not restore an
  // outdated address.
  savedAddress_.reset();
  address_.clear();
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    folder_.clear();
  }
}

PrivateSecretService* SharedSecretService(std::string* error) {
  // Stopped by its destructor at exit, after every test has run.
  static PrivateSecretService service;
  static std::string failure;
  // The initialiser runs once per process, so a failure is remembered and later callers get the
  // same text without a new attempt. It uses the two statics above, which must come first.
  static const bool started = service.Start(true, &failure);
  if (!started && error != nullptr) *error = failure;
  return started ? &service : nullptr;
}

}  // namespace zantor::test
