// GIO (with GObject) and libsecret are loaded when an eject or the password
// store first needs them, not at program start: with the libraries they bring
// (libgcrypt, libmount, libselinux, libblkid, ...) they slowed every start for
// functions most starts never use. GLib itself stays linked; Qt loads it anyway.
#pragma once

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <string>

namespace zantor {

// The GIO functions the UDisks2 client calls.
struct GioFunctions {
  decltype(&g_object_unref) objectUnref = nullptr;
  decltype(&g_dbus_address_get_for_bus_sync) dbusAddressGetForBusSync = nullptr;
  decltype(&g_dbus_connection_new_for_address_sync) dbusConnectionNewForAddressSync = nullptr;
  decltype(&g_dbus_connection_call_sync) dbusConnectionCallSync = nullptr;
  decltype(&g_dbus_connection_close_sync) dbusConnectionCloseSync = nullptr;
  decltype(&g_dbus_error_get_remote_error) dbusErrorGetRemoteError = nullptr;
  decltype(&g_dbus_error_strip_remote_error) dbusErrorStripRemoteError = nullptr;
  bool loaded = false;
  std::string error;  // why not, when not loaded
};

// The libsecret functions the password store calls, and the error domains
// (G_IO_ERROR, G_DBUS_ERROR) its failures come in.
struct SecretFunctions {
  decltype(&secret_password_lookupv_sync) passwordLookupvSync = nullptr;
  decltype(&secret_password_storev_sync) passwordStorevSync = nullptr;
  decltype(&secret_password_clearv_sync) passwordClearvSync = nullptr;
  decltype(&secret_password_free) passwordFree = nullptr;
  decltype(&g_io_error_quark) ioErrorQuark = nullptr;
  decltype(&g_dbus_error_quark) dbusErrorQuark = nullptr;
  bool loaded = false;
  std::string error;
};

// Each loads its library on the first call, once per process, and keeps it.
const GioFunctions& Gio();
const SecretFunctions& Secret();

// Other library names for the first load, so that tests can show a system
// without them. No effect once a library was asked for.
void UseGlibLibraryNames(const char* gio, const char* secret);

}  // namespace zantor
