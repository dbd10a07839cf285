#include "cli/install_failure.h"

#include "cli/progress.h"
#include "cli/terminal_text.h"

namespace zantor::cli {

namespace {

std::string FailureText(const InstallFailure& failure) {
  switch (failure.error) {
    case InstallError::kNone:
      return {};
    case InstallError::kNoDeviceFolder:
      return "the medium is gone (no Velmora folder)";
    case InstallError::kReadOnlyMedium:
      return "the medium is read-only";
    case InstallError::kNoStagingFolder:
      return "cannot make a folder in the temporary folder";
    case InstallError::kUnreadableArchive:
      return "the package holds no readable archive";
    case InstallError::kEmptyArchive:
      return "the package holds no file";
    case InstallError::kDamagedEntries:
      return "the package is damaged (" + std::to_string(failure.badEntries) +
             " entries damaged or refused, the first \"" + Shown(failure.badEntry) +
             "\"); nothing was copied";
    case InstallError::kEncryptedEntries:
      return "the package entry \"" + Shown(failure.badEntry) +
             "\" is encrypted; nothing was copied";
    case InstallError::kUnsupportedMethod:
      return "the package entry \"" + Shown(failure.badEntry) +
             "\" uses a compression method this program cannot unpack: " + failure.method +
             "; nothing was copied";
    case InstallError::kStagingFull:
      return "the temporary folder is full; nothing was copied";
    case InstallError::kDeviceConfigInPackage:
      return "refused: the package would replace the device's cfg.ini, but it is not the device "
             "program package";
    case InstallError::kSerialNotWritten:
      return "cannot write the serial number into the device program's cfg.ini";
    case InstallError::kMediumTooSmall: {
      std::string needed = ProgressBar::FormatBytes(failure.neededBytes);
      std::string free = ProgressBar::FormatBytes(failure.freeBytes);
      // Rounded alike, the two figures would not show why it does not fit.
      if (needed == free) {
        needed = std::to_string(failure.neededBytes) + " bytes";
        free = std::to_string(failure.freeBytes) + " bytes";
      }
      return "not enough space on the medium: " + needed + " needed, " + free + " free";
    }
    case InstallError::kMediumFull:
      return "the medium is full";
    case InstallError::kCopyFailed:
      return "some files could not be written onto the medium";
    case InstallError::kFlushFailed:
      return "the medium did not confirm the writes";
    case InstallError::kVerifyFailed:
      return "the medium gave back other data than was written to " + Shown(failure.badFile) +
             " (a worn or counterfeit card?)";
    case InstallError::kCancelled:
      return "interrupted";
    case InstallError::kJournalNotWritten:
      return "the medium's journal of installations cannot be written (" + failure.journalError +
             ")";
    case InstallError::kUnsafeMedium:
      return "refused: " + Shown(failure.mediumError);
    case InstallError::kOutOfMemory:
      return "out of memory";
    case InstallError::kEntryOutsideFolder:
      return "refused: the package entry \"" + Shown(failure.badEntry) + "\" lies outside " +
             Shown(failure.ownFolder) + ", where this package may write; nothing was copied";
    case InstallError::kEntriesCollide:
      return "refused: the package entries \"" + Shown(failure.badEntry) + "\" and \"" +
             Shown(failure.otherEntry) +
             "\" would land on one name on the medium; nothing was "
             "copied";
    case InstallError::kOverlappingEntries:
      return "refused: the package entries \"" + Shown(failure.badEntry) + "\" and \"" +
             Shown(failure.otherEntry) + "\" share bytes of the archive; nothing was copied";
    case InstallError::kInflatedEntry:
      return "refused: the package entry \"" + Shown(failure.badEntry) + "\" declares " +
             std::to_string(failure.declaredBytes) + " bytes from " +
             std::to_string(failure.storedBytes) +
             " stored (over 1000:1, a zip bomb?); nothing was unpacked";
    case InstallError::kStagingTooSmall:
      return "not enough space in the temporary folder to unpack the package: " +
             ProgressBar::FormatBytes(failure.neededBytes) + " needed, " +
             ProgressBar::FormatBytes(failure.freeBytes) + " free; nothing was unpacked";
  }
  return "unknown failure";
}

}  // namespace

std::string InstallFailureText(const InstallFailure& failure) {
  std::string text = FailureText(failure);
  if (failure.deviceConfigKept) text += "; the device's cfg.ini was kept as it was";
  return text;
}

}  // namespace zantor::cli
