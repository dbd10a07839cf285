#include "platform/glib_loader.h"

#include <dlfcn.h>

#include <mutex>

namespace zantor {
namespace {

struct LibraryNames {
  std::string gio = "libgio-2.0.so.0";  // brings libgobject
  std::string secret = "libsecret-1.so.0";
};

LibraryNames& Names() {
  static LibraryNames names;
  return names;
}

template <class F>
bool Resolve(void* library, const char* name, F& function, std::string* error) {
  function = reinterpret_cast<F>(dlsym(library, name));
  if (function == nullptr) *error = std::string(name) + " is missing from the library";
  return function != nullptr;
}

// Kept loaded for the life of the process, as a linked library would be.
void* Open(const std::string& name, std::string* error) {
  void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    *error = why != nullptr ? why : name + " could not be loaded";
  }
  return library;
}

}  // namespace

const GioFunctions& Gio() {
  static GioFunctions functions;
  static std::once_flag once;
  std::call_once(once, [] {
    GioFunctions f;
    void* library = Open(Names().gio, &f.error);
    f.loaded =
        library != nullptr && Resolve(library, "g_object_unref", f.objectUnref, &f.error) &&
        Resolve(library, "g_dbus_address_get_for_bus_sync", f.dbusAddressGetForBusSync, &f.error) &&
        Resolve(library, "g_dbus_connection_new_for_address_sync",
                f.dbusConnectionNewForAddressSync, &f.error) &&
        Resolve(library, "g_dbus_connection_call_sync", f.dbusConnectionCallSync, &f.error) &&
        Resolve(library, "g_dbus_connection_close_sync", f.dbusConnectionCloseSync, &f.error) &&
        Resolve(library, "g_dbus_error_get_remote_error", f.dbusErrorGetRemoteError, &f.error) &&
        Resolve(library, "g_dbus_error_strip_remote_error", f.dbusErrorStripRemoteError, &f.error);
    functions = f;
  });
  return functions;
}

const SecretFunctions& Secret() {
  static SecretFunctions functions;
  static std::once_flag once;
  std::call_once(once, [] {
    SecretFunctions f;
    // The error domains come from GIO, which libsecret brings.
    void* library = Open(Names().secret, &f.error);
    f.loaded = library != nullptr &&
               Resolve(library, "secret_password_lookupv_sync", f.passwordLookupvSync, &f.error) &&
               Resolve(library, "secret_password_storev_sync", f.passwordStorevSync, &f.error) &&
               Resolve(library, "secret_password_clearv_sync", f.passwordClearvSync, &f.error) &&
               Resolve(library, "secret_password_free", f.passwordFree, &f.error) &&
               Resolve(library, "g_io_error_quark", f.ioErrorQuark, &f.error) &&
               Resolve(library, "g_dbus_error_quark", f.dbusErrorQuark, &f.error);
    functions = f;
  });
  return functions;
}

void UseGlibLibraryNames(const char* gio, const char* secret) { Names() = {gio, secret}; }

}  // namespace zantor
