#include "platform/udisks_eject.h"

#include <errno.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/glib_loader.h"
#include "platform/volume.h"

namespace zantor {
namespace {

constexpr char kService[] = "org.freedesktop.UDisks2";
constexpr char kManagerPath[] = "/org/freedesktop/UDisks2";
constexpr char kObjectManager[] = "org.freedesktop.DBus.ObjectManager";
constexpr char kBlock[] = "org.freedesktop.UDisks2.Block";
constexpr char kFilesystem[] = "org.freedesktop.UDisks2.Filesystem";
constexpr char kDrive[] = "org.freedesktop.UDisks2.Drive";
// Listing the objects needs no password prompt; a service that does not
// answer by then is as good as absent.
constexpr int kListTimeoutMs = 25000;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// A private connection (not GLib's shared one, which would end the process
// when its bus goes away), closed with the object.
struct ConnectionClose {
  // Runs only for a non-null connection, as unique_ptr skips its deleter on null. Errors from the
  // close are ignored, and the reference is dropped either way.
  void operator()(GDBusConnection* c) const {
    Gio().dbusConnectionCloseSync(c, nullptr, nullptr);
    Gio().objectUnref(c);
  }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionClose>;

struct CallError {
  std::string name;  // the D-Bus error name; empty for a local failure
  std::string message;
};

// Takes ownership of `error` and frees it; null gives an empty CallError.
CallError TakeError(GError* error) {
  CallError out;
  if (error == nullptr) return out;
  // The name has to be read before the strip below: for an error GLib has no code for, it is found
  // only in the message prefix that the strip removes.
  if (gchar* remote = Gio().dbusErrorGetRemoteError(error)) {
    out.name = remote;
    g_free(remote);
  }
  Gio().dbusErrorStripRemoteError(error);
  out.message = error->message;
  g_error_free(error);
  return out;
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The service itself is missing (not merely refusing).
bool IsServiceMissing(const CallError& error) {
  return error.name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         error.name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         error.name.starts_with("org.freedesktop.DBus.Error.Spawn");
}

// Returns null with `error` filled on failure. An empty `busAddress` means the system bus, whose
// address is looked up first.
Connection Connect(const std::string& busAddress, CallError* error) {
  GError* gerror = nullptr;
  gchar* systemAddress = nullptr;
  if (busAddress.empty()) {
    systemAddress = Gio().dbusAddressGetForBusSync(G_BUS_TYPE_SYSTEM, nullptr, &gerror);
    if (systemAddress == nullptr) {
      *error = TakeError(gerror);
      return nullptr;
    }
  }
  GDBusConnection* connection = Gio().dbusConnectionNewForAddressSync(
      systemAddress ? systemAddress : busAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &gerror);
  // Still null when the caller gave an address, which g_free accepts.
  g_free(systemAddress);
  if (connection == nullptr) *error = TakeError(gerror);
  return Connection(connection);
}

// Calls a UDisks2 method that takes only an options dictionary. The desktop
// may ask the user for a password on the way (polkit), so that is allowed.
bool CallWithOptions(GDBusConnection* bus, const std::string& path, const char* interface,
                     const char* method, int timeoutMs, CallError* error) {
  GError* gerror = nullptr;
  // The empty dictionary needs its element type spelt out, since there are no children to take it
  // from. The call consumes the floating parameters, so only the reply has to be released here.
  GVariant* reply = Gio().dbusConnectionCallSync(
      bus, kService, path.c_str(), interface, method,
      g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION, timeoutMs, nullptr, &gerror);
  if (reply == nullptr) {
    *error = TakeError(gerror);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// The folder as the mount table names it: no trailing slash, links resolved.
std::string MountName(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, ec);
  // When the links cannot be resolved, the path is only tidied as text. The loop below turns
  // "/media/card/" into "/media/card" but leaves a lone "/" as it is.
  std::string name = (ec ? folder.lexically_normal() : resolved).string();
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

// A byte-string property (ay, NUL-terminated as UDisks2 sends it).
std::string BytesProperty(GVariant* properties, const char* name) {
  // The lookup yields null for a missing property and also for one of another type; both come out
  // as an empty string.
  Variant value(g_variant_lookup_value(properties, name, G_VARIANT_TYPE_BYTESTRING));
  return value ? std::string(g_variant_get_bytestring(value.get())) : std::string();
}

bool BoolProperty(GVariant* properties, const char* name) {
  gboolean value = FALSE;
  return g_variant_lookup(properties, name, "b", &value) && value;
}

// A file system may be mounted in several places, so one matching entry is enough. Both sides go
// through MountName, so they compare in the same form.
bool MountedAt(GVariant* filesystem, const std::string& mountName) {
  Variant points(g_variant_lookup_value(filesystem, "MountPoints", G_VARIANT_TYPE("aay")));
  if (!points) return false;
  const gsize count = g_variant_n_children(points.get());
  for (gsize i = 0; i < count; ++i) {
    Variant point(g_variant_get_child_value(points.get(), i));
    if (MountName(g_variant_get_bytestring(point.get())) == mountName) return true;
  }
  return false;
}

struct BlockInfo {
  std::string path;   // object path
  std::string drive;  // object path of its drive; empty for none
  std::string device;
  bool mounted = false;  // a file system of it is mounted somewhere
};

struct DriveInfo {
  bool canPowerOff = false;
  bool ejectable = false;
  std::optional<bool> mediaAvailable;  // nothing: the service does not say
  std::string siblingId;               // drives of one multi-slot reader share it
};

// The block devices and drives in GetManagedObjects' answer.
struct Objects {
  std::vector<BlockInfo> blocks;
  std::map<std::string, DriveInfo> drives;
};

Objects ReadObjects(GVariant* objects) {
  Objects out;
  GVariantIter iter;
  const gchar* path = nullptr;
  GVariant* interfaces = nullptr;
  g_variant_iter_init(&iter, objects);
  while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    Variant owned(interfaces);
    if (Variant drive{g_variant_lookup_value(interfaces, kDrive, nullptr)}) {
      DriveInfo info;
      info.canPowerOff = BoolProperty(drive.get(), "CanPowerOff");
      info.ejectable = BoolProperty(drive.get(), "Ejectable");
      gboolean available = FALSE;
      if (g_variant_lookup(drive.get(), "MediaAvailable", "b", &available))
        info.mediaAvailable = available != FALSE;
      const gchar* sibling = nullptr;
      if (g_variant_lookup(drive.get(), "SiblingId", "&s", &sibling)) info.siblingId = sibling;
      out.drives[path] = std::move(info);
    }
    Variant block(g_variant_lookup_value(interfaces, kBlock, nullptr));
    if (!block) continue;
    BlockInfo info;
    info.path = path;
    info.device = BytesProperty(block.get(), "PreferredDevice");
    if (info.device.empty()) info.device = BytesProperty(block.get(), "Device");
    const gchar* drive = nullptr;
    if (g_variant_lookup(block.get(), "Drive", "&o", &drive) && std::strcmp(drive, "/") != 0)
      info.drive = drive;
    if (Variant filesystem{g_variant_lookup_value(interfaces, kFilesystem, nullptr)}) {
      Variant points(
          g_variant_lookup_value(filesystem.get(), "MountPoints", G_VARIANT_TYPE("aay")));
      info.mounted = points && g_variant_n_children(points.get()) > 0;
    }
    out.blocks.push_back(std::move(info));
  }
  return out;
}

struct CardObjects {
  std::string block;  // object path of the block device with the file system
  std::string device;
  std::string drive;  // object path; empty when it has none
  bool canPowerOff = false;
  bool ejectable = false;
};

// Finds the file system mounted at `mountName` in GetManagedObjects' answer,
// and its drive.
bool FindCard(GVariant* objects, const Objects& all, const std::string& mountName,
              CardObjects* card) {
  GVariantIter iter;
  const gchar* path = nullptr;
  GVariant* interfaces = nullptr;
  g_variant_iter_init(&iter, objects);
  while (card->block.empty() && g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    Variant owned(interfaces);
    Variant filesystem(g_variant_lookup_value(interfaces, kFilesystem, nullptr));
    Variant block(g_variant_lookup_value(interfaces, kBlock, nullptr));
    if (!filesystem || !block || !MountedAt(filesystem.get(), mountName)) continue;
    card->block = path;
  }
  if (card->block.empty()) return false;
  for (const BlockInfo& block : all.blocks) {
    if (block.path != card->block) continue;
    card->device = block.device;
    card->drive = block.drive;
  }
  if (const auto drive = all.drives.find(card->drive); drive != all.drives.end()) {
    card->canPowerOff = drive->second.canPowerOff;
    card->ejectable = drive->second.ejectable;
  }
  return true;
}

// The sysfs folder of the USB device that `device` (/dev/sdb1) hangs from;
// empty when it is not on USB or sysfs does not tell.
std::string UsbParent(const std::filesystem::path& sysfsRoot, const std::string& device) {
  namespace fs = std::filesystem;
  if (device.empty()) return {};
  std::error_code ec;
  fs::path at = fs::canonical(sysfsRoot / "class" / "block" / fs::path(device).filename(), ec);
  if (ec) return {};
  const fs::path root = fs::weakly_canonical(sysfsRoot, ec);
  for (; !at.empty() && at != root && at != at.root_path(); at = at.parent_path()) {
    if (fs::exists(at / "busnum", ec) && fs::exists(at / "devnum", ec)) return at.string();
  }
  return {};
}

// Another card of the reader that holds `card` is still mounted or present:
// a second mounted file system of its drive, or a sibling drive (one slot of
// a multi-slot reader: the same SiblingId, or the same parent USB device)
// that has a medium.
bool ReaderHoldsOtherCards(const Objects& all, const CardObjects& card,
                           const std::filesystem::path& sysfsRoot) {
  if (card.drive.empty()) return false;
  for (const BlockInfo& block : all.blocks) {
    if (block.path != card.block && block.drive == card.drive && block.mounted) return true;
  }
  const auto mine = all.drives.find(card.drive);
  const std::string siblingId = mine != all.drives.end() ? mine->second.siblingId : "";
  std::map<std::string, std::string> usbOfDrive;  // the first block's USB parent per drive
  if (siblingId.empty()) {
    for (const BlockInfo& block : all.blocks) {
      if (!block.drive.empty() && !usbOfDrive.contains(block.drive))
        usbOfDrive[block.drive] = UsbParent(sysfsRoot, block.device);
    }
  }
  const std::string myUsb = siblingId.empty() ? usbOfDrive[card.drive] : "";
  for (const auto& [path, drive] : all.drives) {
    if (path == card.drive) continue;
    const bool sibling = !siblingId.empty() ? drive.siblingId == siblingId
                                            : !myUsb.empty() && usbOfDrive[path] == myUsb;
    if (!sibling) continue;
    bool present = drive.mediaAvailable.value_or(false);
    for (const BlockInfo& block : all.blocks) {
      if (block.drive != path) continue;
      // Without the property, a block device of it is its medium.
      present = present || block.mounted || !drive.mediaAvailable;
    }
    if (present) return true;
  }
  return false;
}

EjectResult Failed(EjectOutcome outcome, CallError error, std::string device = {}) {
  EjectResult result;
  result.outcome = outcome;
  result.device = std::move(device);
  result.errorName = std::move(error.name);
  result.detail = std::move(error.message);
  return result;
}

}  // namespace

EjectResult EjectMedium(const std::filesystem::path& mountPoint, const EjectOptions& options) {
  auto step = [&](EjectStep s) {
    if (options.onStep) options.onStep(s);
  };

  // Flushed first, so that whatever UDisks2 answers, every file is on the card.
  step(EjectStep::kFlush);
  if (!SyncFileSystem(mountPoint)) {
    return Failed(EjectOutcome::kFlushFailed, {"", std::generic_category().message(errno)});
  }

  step(EjectStep::kFindCard);
  // Without GIO there is no D-Bus client to ask UDisks2 with.
  if (!Gio().loaded) return Failed(EjectOutcome::kNoUDisks, {"", Gio().error});
  CallError error;
  Connection bus = Connect(options.busAddress, &error);
  if (!bus) return Failed(EjectOutcome::kNoUDisks, error);
  GError* gerror = nullptr;
  Variant reply(Gio().dbusConnectionCallSync(
      bus.get(), kService, kManagerPath, kObjectManager, "GetManagedObjects", nullptr,
      G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE, kListTimeoutMs, nullptr, &gerror));
  if (!reply) return Failed(EjectOutcome::kNoUDisks, TakeError(gerror));
  Variant objects(g_variant_get_child_value(reply.get(), 0));
  const Objects all = ReadObjects(objects.get());
  CardObjects card;
  if (!FindCard(objects.get(), all, MountName(mountPoint), &card)) {
    return Failed(EjectOutcome::kUnknownCard,
                  {"", "no file system known to UDisks2 is mounted at " + MountName(mountPoint)});
  }

  step(EjectStep::kUnmount);
  if (!CallWithOptions(bus.get(), card.block, kFilesystem, "Unmount", options.callTimeoutMs,
                       &error) &&
      // Unmounted meanwhile (by the file manager, say): the drive can still go off.
      !EndsWith(error.name, ".NotMounted")) {
    const EjectOutcome outcome = IsServiceMissing(error)               ? EjectOutcome::kNoUDisks
                                 : EndsWith(error.name, ".DeviceBusy") ? EjectOutcome::kBusy
                                                                       : EjectOutcome::kRefused;
    return Failed(outcome, error, card.device);
  }

  EjectResult result;
  result.outcome = EjectOutcome::kUnmounted;
  result.device = card.device;
  if (ReaderHoldsOtherCards(all, card, options.sysfsRoot)) {
    // Powering off would take the other cards away, on some readers until
    // the next reboot.
    result.readerStaysOn = true;
    result.detail = "the reader holds other cards";
  } else if (card.canPowerOff || card.ejectable) {
    step(EjectStep::kPowerOff);
    error = {};
    if (CallWithOptions(bus.get(), card.drive, kDrive, card.canPowerOff ? "PowerOff" : "Eject",
                        options.callTimeoutMs, &error)) {
      result.outcome = EjectOutcome::kEjected;
    } else {
      result.errorName = std::move(error.name);
      result.detail = std::move(error.message);
    }
  } else {
    result.detail = card.drive.empty() ? "the card has no drive that UDisks2 knows"
                                       : "its drive can neither be powered off nor ejected";
  }
  return result;
}

const char* EjectOutcomeName(EjectOutcome outcome) {
  switch (outcome) {
    case EjectOutcome::kEjected:
      return "ejected";
    case EjectOutcome::kUnmounted:
      return "unmounted";
    case EjectOutcome::kFlushFailed:
      return "flushFailed";
    case EjectOutcome::kNoUDisks:
      return "noUDisks";
    case EjectOutcome::kUnknownCard:
      return "unknownCard";
    case EjectOutcome::kBusy:
      return "busy";
    case EjectOutcome::kRefused:
      return "refused";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "refused";
}

}  // namespace zantor
