// A UDisks2 stand-in on a private bus: python3-dbusmock's object API serves
// org.freedesktop.UDisks2 with the drives and file systems a test adds, and
// logs every call in the order it came.
//
//   PrivateBus bus;            // bus.Start(&error)
//   UDisksStandIn udisks;      // udisks.Start(bus, &error)
//   const std::string drive = udisks.AddDrive("reader", {.canPowerOff = true});
//   const std::string block = udisks.AddFileSystem("sdb1", drive, card.path());
//   ... EjectMedium(card.path(), {.busAddress = bus.address()}) ...
//   EXPECT_EQ(udisks.Calls(), (std::vector<std::string>{"GetManagedObjects", "Unmount", ...}));
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/private_bus.h"

namespace zantor::test {

struct DriveTraits {
  bool canPowerOff = true;
  bool ejectable = false;
  std::string siblingId{};     // the slots of one multi-slot reader share it
  bool mediaAvailable = true;  // false: an empty slot
};

class UDisksStandIn {
 public:
  UDisksStandIn() = default;
  ~UDisksStandIn() { Stop(); }
  UDisksStandIn(const UDisksStandIn&) = delete;
  UDisksStandIn& operator=(const UDisksStandIn&) = delete;

  // True when python3 can load dbusmock (and dbus-daemon is there).
  static bool Installed();

  // Serves UDisks2 on `bus` and waits until it answers.
  bool Start(const PrivateBus& bus, std::string* error);
  void Stop();

  // A drive object with PowerOff and Eject; returns its object path.
  std::string AddDrive(const std::string& name, DriveTraits traits);
  // A block device /dev/<name> on `drive` ("/" for none) whose file system is
  // mounted at `mountPoint`, with Unmount; returns its object path.
  std::string AddFileSystem(const std::string& name, const std::string& drive,
                            const std::filesystem::path& mountPoint);
  // Makes `method` of `interface` at `path` answer with the D-Bus error `name`.
  void Fail(const std::string& path, const std::string& interface, const std::string& method,
            const std::string& name, const std::string& message);

  // Every method called so far, in order (GetManagedObjects, Unmount, ...).
  std::vector<std::string> Calls() const;
  // How often `method` was called at `path`.
  size_t CallCount(const std::string& path, const std::string& method);

 private:
  void MockCall(const std::string& path, const char* method, GVariant* args);

  std::filesystem::path log_;
  pid_t pid_ = -1;
  GDBusConnection* control_ = nullptr;
};

}  // namespace zantor::test
