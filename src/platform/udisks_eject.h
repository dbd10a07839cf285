// Ejecting a card the way the desktop's own "Eject" does: flush it, then ask
// UDisks2 over D-Bus to unmount its file system and power off (or eject) its
// drive. UDisks2 lets the user of the active session do this for a removable
// card the desktop mounted, so no root is needed.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace zantor {

enum class EjectOutcome {
  kEjected,      // unmounted, and the drive powered off or ejected
  kUnmounted,    // unmounted; the drive could not be powered off (detail says why)
  kFlushFailed,  // the card's writes could not be flushed; nothing else was tried
  kNoUDisks,     // no system bus, or UDisks2 does not answer on it
  kUnknownCard,  // UDisks2 has no file system mounted at the card's folder
  kBusy,         // UDisks2 refused: a program still uses the card
  kRefused,      // UDisks2 refused: not authorised, or another error
};

// The steps, reported as each one starts.
enum class EjectStep { kFlush, kFindCard, kUnmount, kPowerOff };

struct EjectResult {
  EjectOutcome outcome = EjectOutcome::kNoUDisks;
  std::string device;     // the block device (/dev/sdb1) when UDisks2 knew the card
  std::string errorName;  // the D-Bus error's name, when one came back
  std::string detail;     // the D-Bus error's message, or the system's for a flush
  // Unmounted only: another card of the same reader (the same drive, or a
  // sibling drive of a multi-slot reader) is still in, and powering the
  // reader off would take it away too.
  bool readerStaysOn = false;

  // The card may be taken out.
  bool removable() const {
    return outcome == EjectOutcome::kEjected || outcome == EjectOutcome::kUnmounted;
  }
};

struct EjectOptions {
  // The bus UDisks2 answers on; empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS
  // when set, as for every D-Bus client).
  std::string busAddress;
  // For each of Unmount and PowerOff; a password prompt of the desktop may
  // stand in between, so this is generous.
  int callTimeoutMs = 120000;
  // Called as each step starts, on the calling thread.
  std::function<void(EjectStep)> onStep;
  // Where the kernel's device tree is, to find the USB device a drive hangs
  // from when UDisks2 names no SiblingId.
  std::filesystem::path sysfsRoot = "/sys";
};

// Flushes the file system mounted at `mountPoint`, then unmounts it and powers
// its drive off through UDisks2 - unless another card of the same reader is
// still mounted or present (readerStaysOn). Blocks until done: call it off the GUI thread.
// Never throws. When it fails after the flush, every file is on the card and
// it can be ejected by hand.
EjectResult EjectMedium(const std::filesystem::path& mountPoint, const EjectOptions& options = {});

// A short name for logs and JSON ("ejected", "unmounted", "flushFailed",
// "noUDisks", "unknownCard", "busy", "refused").
const char* EjectOutcomeName(EjectOutcome outcome);

}  // namespace zantor
