#include "support/udisks_stand_in.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace zantor::test {
namespace {

constexpr char kService[] = "org.freedesktop.UDisks2";
constexpr char kRoot[] = "/org/freedesktop/UDisks2";
constexpr char kMock[] = "org.freedesktop.DBus.Mock";

// Debian installs dbusmock for the system's python3, which a python3 earlier
// on PATH (pyenv, say) may not see.
const char* Python() {
  // The static runs the probe once and keeps the string alive, so the returned pointer stays
  // valid. When neither interpreter can import dbusmock the string is empty, which Installed takes
  // as a no.
  static const std::string python = [] {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
      pid_t pid = Spawn({candidate, "-c", "import dbusmock"}, {}, -1, -1);
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
          WEXITSTATUS(status) == 0) {
        return std::string(candidate);
      }
    }
    return std::string();
  }();
  return python.c_str();
}

// Builds an a{sv} dictionary. The builder takes over floating values and the result floats as
// well, so the g_variant_new that receives it through "@a{sv}" owns it and callers free nothing.
GVariant* Properties(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value] : entries) g_variant_builder_add(&builder, "{sv}", name, value);
  return g_variant_builder_end(&builder);
}

// An empty array has no child to take its type from, so the element type is passed.
GVariant* NoMethods() { return g_variant_new_array(G_VARIANT_TYPE("(ssss)"), nullptr, 0); }

}  // namespace

bool UDisksStandIn::Installed() { return OnPath("dbus-daemon") && Python()[0] != '\0'; }

bool UDisksStandIn::Start(const PrivateBus& bus, std::string* error) {
  // Stop also clears what a partial start left, such as the spawned process when the connection
  // fails.
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    Stop();
    return false;
  };
  if (!Installed()) return fail("python3-dbusmock or dbus-daemon is not installed");
  log_ = bus.folder() / "udisks-calls.log";
  pid_ = Spawn({Python(), "-m", "dbusmock", "--session", "--is-object-manager", "--logfile",
                log_.string(), kService, kRoot, "org.freedesktop.DBus.ObjectManager"},
               {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()}, -1, -1);
  GError* gerror = nullptr;
  control_ = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &gerror);
  if (control_ == nullptr) {
    const std::string why = gerror->message;
    g_error_free(gerror);
    return fail("cannot reach the private bus: " + why);
  }
  // Up to 250 tries with 20 ms between them, about 5 s when the bus answers quickly. The bus
  // daemon is asked, not the mock, which may not be connected yet; a failed call counts as not
  // owned.
  for (int i = 0; i < 250; ++i) {
    GVariant* reply = g_dbus_connection_call_sync(
        control_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    if (owned) {
      // The desktop's UDisks2 has its Manager object beside the drives.
      MockCall(
          kRoot, "AddObject",
          g_variant_new("(ss@a{sv}@a(ssss))", "/org/freedesktop/UDisks2/Manager",
                        "org.freedesktop.UDisks2.Manager",
                        Properties({{"Version", g_variant_new_string("2.9.4")}}), NoMethods()));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("dbusmock did not take the name " + std::string(kService));
}

void UDisksStandIn::Stop() {
  if (control_ != nullptr) {
    g_dbus_connection_close_sync(control_, nullptr, nullptr);
    g_object_unref(control_);
    control_ = nullptr;
  }
  EndProcess(pid_);
}

// Sends one request to the mock's control interface and waits up to 5 s. An error is recorded as a
// test failure but does not stop the test. A floating args is consumed by the call.
void UDisksStandIn::MockCall(const std::string& path, const char* method, GVariant* args) {
  GError* gerror = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(control_, kService, path.c_str(), kMock, method, args, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &gerror);
  if (reply == nullptr) {
    ADD_FAILURE() << "dbusmock " << method << " at " << path << ": " << gerror->message;
    g_error_free(gerror);
    return;
  }
  g_variant_unref(reply);
}

std::string UDisksStandIn::AddDrive(const std::string& name, DriveTraits traits) {
  const std::string path = std::string(kRoot) + "/drives/" + name;
  MockCall(
      kRoot, "AddObject",
      g_variant_new("(ss@a{sv}@a(ssss))", path.c_str(), "org.freedesktop.UDisks2.Drive",
                    Properties({{"CanPowerOff", g_variant_new_boolean(traits.canPowerOff)},
                                {"Ejectable", g_variant_new_boolean(traits.ejectable)},
                                {"Removable", g_variant_new_boolean(TRUE)},
                                {"MediaAvailable", g_variant_new_boolean(traits.mediaAvailable)},
                                {"SiblingId", g_variant_new_string(traits.siblingId.c_str())},
                                {"Model", g_variant_new_string("Card Reader")}}),
                    NoMethods()));
  for (const char* method : {"PowerOff", "Eject"}) {
    MockCall(path, "AddMethod",
             g_variant_new("(sssss)", "org.freedesktop.UDisks2.Drive", method, "a{sv}", "", ""));
  }
  return path;
}

std::string UDisksStandIn::AddFileSystem(const std::string& name, const std::string& drive,
                                         const std::filesystem::path& mountPoint) {
  // For the name "sdb1" the object is /org/freedesktop/UDisks2/block_devices/sdb1 and the device
  // is /dev/sdb1.
  const std::string path = std::string(kRoot) + "/block_devices/" + name;
  const std::string device = "/dev/" + name;
  MockCall(kRoot, "AddObject",
           g_variant_new("(ss@a{sv}@a(ssss))", path.c_str(), "org.freedesktop.UDisks2.Block",
                         Properties({{"Device", g_variant_new_bytestring(device.c_str())},
                                     {"PreferredDevice", g_variant_new_bytestring(device.c_str())},
                                     {"Drive", g_variant_new_object_path(drive.c_str())},
                                     {"IdType", g_variant_new_string("exfat")}}),
                         NoMethods()));
  // MountPoints: byte strings that end in a NUL, as UDisks2 sends them.
  GVariantBuilder points;
  g_variant_builder_init(&points, G_VARIANT_TYPE("aay"));
  g_variant_builder_add_value(&points, g_variant_new_bytestring(mountPoint.c_str()));
  // Adds a second interface to the object made above, so a client finds Block and Filesystem at
  // one path.
  MockCall(path, "AddProperties",
           g_variant_new("(s@a{sv})", "org.freedesktop.UDisks2.Filesystem",
                         Properties({{"MountPoints", g_variant_builder_end(&points)}})));
  MockCall(
      path, "AddMethod",
      g_variant_new("(sssss)", "org.freedesktop.UDisks2.Filesystem", "Unmount", "a{sv}", "", ""));
  return path;
}

void UDisksStandIn::Fail(const std::string& path, const std::string& interface,
                         const std::string& method, const std::string& name,
                         const std::string& message) {
  // This is Python source that the mock runs when the method is called. message and name stand
  // inside single quotes there, so they must contain no single quote or backslash.
  const std::string code =
      "raise dbus.exceptions.DBusException('" + message + "', name='" + name + "')";
  MockCall(path, "AddMethod",
           g_variant_new("(sssss)", interface.c_str(), method.c_str(), "a{sv}", "", code.c_str()));
}

std::vector<std::string> UDisksStandIn::Calls() const {
  // Lines are "<time> <Method> <arguments>", or "<time> <Method> raised: ...".
  std::vector<std::string> calls;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string time, method, next;
    words >> time >> method >> next;
    // A "raised:" line adds no entry. A call without arguments leaves next empty and is kept.
    if (next != "raised:") calls.push_back(method);
  }
  return calls;
}

size_t UDisksStandIn::CallCount(const std::string& path, const std::string& method) {
  GVariant* reply =
      g_dbus_connection_call_sync(control_, kService, path.c_str(), kMock, "GetMethodCalls",
                                  g_variant_new("(s)", method.c_str()), G_VARIANT_TYPE("(a(tav))"),
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // A failed request gives 0, the same as no calls. Otherwise the reply wraps an array with one
  // entry (time and arguments) per call, and its length is the answer.
  if (reply == nullptr) return 0;
  GVariant* calls = g_variant_get_child_value(reply, 0);
  const size_t count = g_variant_n_children(calls);
  g_variant_unref(calls);
  g_variant_unref(reply);
  return count;
}

}  // namespace zantor::test
