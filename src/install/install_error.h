// Why an install failed, with what the user is told of it.
#pragma once

#include <cstdint>
#include <string>

namespace zantor {

// Why an install failed; kNone after a success.
enum class InstallError {
  kNone,
  kNoDeviceFolder,         // the medium is gone: its Velmora folder is missing, or its root
                           // is no longer on the device it was on (the card was removed)
  kReadOnlyMedium,         // the medium is mounted read-only
  kNoStagingFolder,        // no staging folder could be made in the temporary folder
  kUnreadableArchive,      // the package holds no archive that can be opened
  kEmptyArchive,           // the archive holds no file
  kDamagedEntries,         // entries were damaged or refused (badEntries, badEntry)
  kEncryptedEntries,       // files of the archive are encrypted (badEntry)
  kUnsupportedMethod,      // files are packed by a method we cannot unpack (badEntry, method)
  kStagingFull,            // the temporary folder filled up while unpacking
  kSerialNotWritten,       // the device program's cfg.ini could not take the serial
  kDeviceConfigInPackage,  // a package other than the device program brings cfg.ini
  kMediumTooSmall,         // the unpacked files (neededBytes) exceed freeBytes
  kMediumFull,             // the medium filled up during the copy
  kCopyFailed,             // a file or folder could not be written onto the medium
  kFlushFailed,            // the medium did not confirm the writes
  kVerifyFailed,           // a file read back from the medium differs (badFile)
  kCancelled,              // the cancel hook asked to stop
  kJournalNotWritten,      // the medium's journal could not record the package (journalError)
  kUnsafeMedium,           // a folder of the medium is a link, not a folder, or nested too
                           // deep (mediumError names it); nothing was written through it
  kOutOfMemory,
  kEntryOutsideFolder,  // an entry (badEntry) lies outside the package's own folder (ownFolder)
  kEntriesCollide,      // two entries (badEntry, otherEntry) land on one name on the medium
  kOverlappingEntries,  // two entries (badEntry, otherEntry) share bytes of the archive
  kInflatedEntry,       // an entry (badEntry) declares far more than it stores
                        // (declaredBytes from storedBytes)
  kStagingTooSmall,     // the declared sizes (neededBytes) exceed the temporary folder's
                        // freeBytes
};

struct InstallFailure {
  InstallError error = InstallError::kNone;
  uint64_t neededBytes = 0;    // kMediumTooSmall, kStagingTooSmall
  uint64_t freeBytes = 0;      // kMediumTooSmall, kStagingTooSmall
  uint64_t badEntries = 0;     // kDamagedEntries
  std::string badEntry{};      // the first entry at fault, as named in the archive
  std::string otherEntry{};    // kEntriesCollide, kOverlappingEntries: the second one
  std::string ownFolder{};     // kEntryOutsideFolder: where the package may write ("Vehicles/")
  uint64_t declaredBytes = 0;  // kInflatedEntry
  uint64_t storedBytes = 0;    // kInflatedEntry
  std::string method{};        // kUnsupportedMethod: its name ("BZip2")
  std::string journalError;    // kJournalNotWritten: what failed, with the file's path
  std::string mediumError;     // kUnsafeMedium: the folder at fault and why
  // kVerifyFailed: the first file that read back wrong, relative to the
  // Velmora folder ("/" separators, spelt as on the medium).
  std::string badFile{};
  // The device program's new cfg.ini did not replace the old one, which the
  // medium still holds byte for byte.
  bool deviceConfigKept = false;
  // Also after a success: the read-back could only read the computer's
  // cache of the card, not the card (why: "/dev/sdb1: Permission denied").
  std::string cacheOnlyCheck{};
};

}  // namespace zantor
