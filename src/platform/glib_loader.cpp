/*
 * Fills two tables of function pointers from shared libraries opened at run time. Each accessor
 * takes its library's name from one shared pair and passes a callback that looks up the symbols.
 * The resulting table stays in a function-local static, so names must be changed before that
 * accessor's first call.
 */
#include "platform/glib_loader.h"

#include "platform/library_loader.h"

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

}  // namespace

// Each is loaded by its first caller; callers meanwhile wait for it.
const GioFunctions& Gio() {
  // The static keeps whatever the load returns, a failure included, so later calls do not try
  // again.
  static const GioFunctions functions = LoadLibraryFunctions<GioFunctions>(
      Names().gio, [](const SymbolResolver& resolve, GioFunctions& f) {
        // The chain stops at the first symbol that does not resolve, leaving the members after it
        // untouched.
        return resolve("g_object_unref", f.objectUnref) &&
               resolve("g_dbus_address_get_for_bus_sync", f.dbusAddressGetForBusSync) &&
               resolve("g_dbus_connection_new_for_address_sync",
                       f.dbusConnectionNewForAddressSync) &&
               resolve("g_dbus_connection_call_sync", f.dbusConnectionCallSync) &&
               resolve("g_dbus_connection_close_sync", f.dbusConnectionCloseSync) &&
               resolve("g_dbus_error_get_remote_error", f.dbusErrorGetRemoteError) &&
               resolve("g_dbus_error_strip_remote_error", f.dbusErrorStripRemoteError);
      });
  return functions;
}

const SecretFunctions& Secret() {
  static const SecretFunctions functions = LoadLibraryFunctions<SecretFunctions>(
      Names().secret, [](const SymbolResolver& resolve, SecretFunctions& f) {
        return resolve("secret_password_lookupv_sync", f.passwordLookupvSync) &&
               resolve("secret_password_storev_sync", f.passwordStorevSync) &&
               resolve("secret_password_clearv_sync", f.passwordClearvSync) &&
               resolve("secret_password_free", f.passwordFree) &&
               // The error domains come from GIO, which libsecret brings.
               resolve("g_io_error_quark", f.ioErrorQuark) &&
               resolve("g_dbus_error_quark", f.dbusErrorQuark);
      });
  return functions;
}

// Both pointers must be non-null, as each becomes a std::string. No lock guards the names, so this
// must finish before another thread can start a load.
void UseGlibLibraryNames(const char* gio, const char* secret) { Names() = {gio, secret}; }

}  // namespace zantor
