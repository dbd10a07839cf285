// Installing one package file onto the device medium: unpack into a private
// staging folder, adapt the device program's cfg.ini or write the language
// configuration file beside diag.bin, copy over the Velmora folder, flush.
//
// Runs on the calling worker thread; keeps no state between calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/card_target.h"
#include "install/copy_tree.h"
#include "install/install_error.h"
#include "install/staging_folder.h"
#include "platform/volume.h"

namespace zantor {

class MessageTarget;

// The stages of one install as the user sees them. A device program with a
// cfg.ini goes through copying, writing and checking twice (its cfg.ini last).
enum class InstallPhase {
  kUnpacking,  // the archive into the staging folder
  kCopying,    // the staging folder onto the medium
  kWriting,    // the medium flushes what it was given (no byte count)
  kChecking,   // the written files are read back from the medium
};

// Where an install stands, in bytes of the whole run: the unpacked size,
// plus the bytes copied, plus (when verifying) the bytes read back, the last
// two once per medium. `total`
// is an estimate until the copy starts (the adapted files may differ from
// the archive's); `done` never goes back and never passes `total`.
struct InstallProgress {
  InstallPhase phase = InstallPhase::kUnpacking;
  uint64_t done = 0;
  uint64_t total = 0;
};

// `done` of `total` as a share of `scale` (rounded down), without overflow
// for any 64-bit counts; 0 when `total` is 0.
inline uint64_t ScaledShare(uint64_t done, uint64_t total, uint64_t scale) {
  if (total == 0) return 0;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(done) * scale / total);
}

// What differs between the local and the online install.
struct InstallVariant {
  // Searched case-sensitively anywhere in the full package path; a match
  // makes the package the device program package (serial goes into cfg.ini).
  std::string marker;
  // Called once with the staging tree size before the copy (may be empty).
  std::function<void(int64_t totalBytes)> onTotal;
  // Called after each file copied onto the medium with its size (may be empty).
  std::function<void(int64_t fileBytes)> onFileCopied;
  // Polled while unpacking and copying, also from a second thread (may be
  // empty). True abandons the package: nothing more reaches the medium, a
  // file being written is removed, and the result is false (kCancelled).
  std::function<bool()> cancelled;
  // Called at each change of phase and as bytes go by (about every half
  // percent of the total), from the calling thread or the installer's helper
  // threads, but never two at once (may be empty). A successful install
  // ends with done == total.
  std::function<void(const InstallProgress&)> onProgress;
  // After the final flush, read every written file back from the medium and
  // compare it with what was meant to be written (kVerifyFailed otherwise).
  bool verify = true;
  // For tests: called on each medium's copier thread once the package's
  // directory was read, while it is still unpacking, just before the medium
  // is looked at again and the journal written (may be empty).
  std::function<void()> beforeJournal{};
  // A downloaded vehicle package: the vehicle folder of its own record
  // below Vehicles/ ("Benz", any letter case), the only one it may write
  // into. Empty: any folder below Vehicles/. The device program package
  // (see marker) may write anywhere.
  std::string ownVehicle{};
};

// Local update: marker "ZuvuvoDora", progress per copied file, no total.
InstallVariant LocalInstallVariant(std::function<void(int64_t fileBytes)> onFileCopied);

// Online update: marker "/zuvuvodora"; posts WM_INSTALL_PROGRESS to `target`
// (INSTALL_TOTAL with the tree size, INSTALL_FILE_COPIED per file, and
// INSTALL_STAGE whenever the phase or the whole percent changes). `target`
// must outlive every install run with the variant.
InstallVariant OnlineInstallVariant(MessageTarget& target);

// The lParam of INSTALL_STAGE, and back.
int64_t PackInstallStage(InstallPhase phase, int percent);
struct InstallStage {
  InstallPhase phase = InstallPhase::kUnpacking;
  int percent = 0;
};
std::optional<InstallStage> UnpackInstallStage(int64_t value);

// Installs `package` onto the card `card` (see install/card_target.h). Its
// Velmora folder is never created: a card opened without one (a pulled card
// leaves its empty mount point), or with one that is a link, gets nothing
// and the result is false. The same holds when, at the first look, before
// the journal is written, before either copy phase or once all is done, the
// card is no longer the one opened (kNoDeviceFolder: the card was removed or
// swapped). A read-only medium fails before anything is unpacked. Nothing
// reaches the medium unless the archive opened, holds at least one file,
// every entry came out intact, and the unpacked files fit into the medium's
// free space.
// Before anything is unpacked, the archive's directory is checked (see
// install/entry_plan.h): a package other than the device program may write
// only below Vehicles/ (below Vehicles/<ownVehicle>/ when the variant names
// one), no two entries may land on one name of the medium, no members may
// share bytes or declare over 1000 times what they store (above 1 MiB), and
// the declared sizes must fit the staging folder and, less what the package
// overwrites, the medium. A package other than the device program may not
// bring a cfg.ini at its root (it would replace the device's own). The copy runs in two phases: the
// configuration files (every *.ini, the files by which the inventory sees an
// installed version and the device its program) come last, after everything
// else has been copied and flushed; a failure in the first phase leaves them
// out. True only when every file reached the medium and the medium was
// flushed; a failed copy of one file does not stop the others. With
// `variant.verify`, every file written is then read back from the medium
// (its cached pages dropped first) and must match the archive entry's size
// and CRC-32, or for the configuration files (which the installer may adapt)
// the copy it wrote. For the device program's package with a cfg.ini, every
// other file is read back before the configuration files are copied, and
// those are read back after their own flush, so a device whose program did
// not arrive intact never shows the new version. The staging folder is always removed. `failure`
// (optional) says why the result is false.
//
// Before the first file reaches the medium the package is recorded in the
// journal at the medium's root (see core/medium_journal.h); the entry is
// removed only after everything succeeded, so a package cut at any point is
// named there until it is installed again. A journal that cannot be written,
// or reads back wrong, fails the install before the first file is copied; a
// lock on the journal held by another process is waited for a bounded time
// (the cancel hook ends the wait). The entry names what the inventory would
// list: for a package with diag.bin the vehicle folder (lower case), the
// version folder and the language code of the header; for one without, the
// package file's base name, no version and the header's language code; the
// device program's entry is marked as such.
bool InstallPackage(const std::filesystem::path& package, const CardTarget& card,
                    const InstallVariant& variant, InstallFailure* failure = nullptr);

// The same onto the card whose Velmora folder is `deviceFolder` (root +
// "Velmora", trailing "/" allowed), opened for this one package.
bool InstallPackage(const std::filesystem::path& package, const std::string& deviceFolder,
                    const std::string& deviceSerial, const InstallVariant& variant,
                    InstallFailure* failure = nullptr);

// One medium of an install onto several.
struct InstallTarget {
  CardTarget card;
  // This medium's own hooks (each may be empty), called on its copier
  // thread: each file copied onto it, an extra stop request for it alone
  // (the variant's applies to every medium), and the test hook of
  // InstallVariant::beforeJournal.
  std::function<void(int64_t fileBytes)> onFileCopied{};
  std::function<bool()> cancelled{};
  std::function<void()> beforeJournal{};
};

// InstallPackage onto several media at once: each medium is looked at first
// (a missing Velmora folder, another card or a read-only medium fails it alone), then the
// package is unpacked and checked once, and copied onto the remaining media
// in parallel, one copier thread per medium, each with its own free-space
// check, journal entry, flush and read-back. A medium that fails (pulled,
// full, bad read-back) fails alone; the others go on. The device program's
// cfg.ini carries each medium's own serial. Of `variant`, the marker,
// verify, cancelled, onProgress (for the whole run) and onTotal (once per
// medium, from its copier thread) apply; its onFileCopied and beforeJournal are the targets' own.
// Returns one failure per target, in order; error kNone when the package was installed.
std::vector<InstallFailure> InstallPackageOnto(const std::filesystem::path& package,
                                               const std::vector<InstallTarget>& targets,
                                               const InstallVariant& variant);

class GrowingFile;

// What came of an install from a package that was still arriving.
enum class GrowingInstall {
  kDone,       // it arrived whole and checked out: installed, or failed as `failure` says
  kFallBack,   // the card is as it was: once whole, the package is InstallPackage's
  kNotWhole,   // the package did not arrive whole; the card is as it was
  kCancelled,  // stopped; the card is as it was
};

// InstallPackage from a package file that is still being written (a
// download): its entries are unpacked in order as they arrive and copied
// onto the card under temporary names while the rest still comes. Only
// once the file is whole (see GrowingFile::End) and checked as a whole
// (every entry's size and CRC-32, the central directory listing just those
// entries at the same places, the refusals of InstallPackage) is the
// package named in the card's journal and are its files put in place; from
// there on it is InstallPackage's install. The card is marked for the
// sweep while copies stand there before the journal names the package (see
// MarkStreamedCopy). Anything the streamed pass does not read, and any
// failure before the journal entry, takes the copies away again: kFallBack.
GrowingInstall InstallGrowingPackage(GrowingFile& file, const CardTarget& card,
                                     const InstallVariant& variant,
                                     InstallFailure* failure = nullptr);

struct ExtractStats {
  uint64_t entries = 0;      // entries in the archive
  uint64_t written = 0;      // files and folders that came out intact
  uint64_t files = 0;        // of those, files
  uint64_t refused = 0;      // names that would leave the target, links, unusable names
  uint64_t damaged = 0;      // read, size, CRC or write errors (the file is removed)
  uint64_t encrypted = 0;    // of the refused: encrypted files
  uint64_t unsupported = 0;  // of the refused: files packed by a method zlib cannot unpack
  uint16_t method = 0;       // the first such method (see CompressionMethodName)
  uint64_t bytes = 0;        // unpacked bytes of the files that came out
  std::string firstBad;      // the first refused or damaged entry's name ("#N" when unreadable)
  bool outOfSpace = false;   // a write failed because the target's disk is full
  bool cancelled = false;    // the cancel hook stopped the run
  bool Intact() const { return refused == 0 && damaged == 0; }
};

// Unpacks every entry of the zip archive in `archive` (a package file or a
// plain zip; zip64 included) below `target`, which must exist. Entries that
// name the target itself ("./") are skipped; encrypted files and files
// packed by a method other than stored or deflated are refused. False only when the archive
// cannot be opened. Nothing is ever written outside `target`: absolute names,
// "..", backslash and drive-letter names and symbolic links are refused. A
// damaged entry leaves no file behind. `stats` (optional) says what happened.
// `cancelled` (may be empty; called from more than one thread) is polled
// between entries and while an entry is written; when it returns true, or
// once the target's disk is full, no further entry is unpacked.
// `files` (optional) receives every file entry the archive unpacks to, with
// the size and CRC-32 its central directory gives (one per path: the last).
// `onBytes` (may be empty) gets each piece of unpacked data as it is written,
// with the unpacked size of all files to come out; it may be called from two
// threads at once.
struct ArchiveFile {
  std::string path;  // relative to `target`, "/" separators
  uint64_t size = 0;
  uint32_t crc = 0;
};
// `hooks` (optional) follow the unpacking file by file: `planned` once the
// directory is read, the folders are made and `files` is filled (before any
// file comes out), `fileOut` with the index into `files` of each file once
// it came out intact (from either thread). They need `files`.
struct ExtractHooks {
  std::function<void()> planned;
  std::function<void(size_t file)> fileOut;
};
bool ExtractArchive(const std::filesystem::path& archive, const std::filesystem::path& target,
                    ExtractStats* stats = nullptr, const std::function<bool()>& cancelled = {},
                    std::vector<ArchiveFile>* files = nullptr,
                    const std::function<void(uint64_t piece, uint64_t total)>& onBytes = {},
                    const ExtractHooks* hooks = nullptr);

// Reads and checks every entry as ExtractArchive would, writing nothing: the
// packer's check and the installer come to the same verdict on any archive.
bool CheckArchive(const std::filesystem::path& archive, ExtractStats* stats = nullptr,
                  const std::function<bool()>& cancelled = {});

// Why an archive that did not come out whole is refused: kNone when it did,
// kEncryptedEntries or kUnsupportedMethod when those are its only faults,
// else kDamagedEntries.
InstallError ArchiveFault(const ExtractStats& stats);

// The usual name of a zip compression method ("BZip2"), or "method N".
std::string CompressionMethodName(uint16_t method);

// The relative path ("/" separators) an archive entry name (already UTF-8)
// unpacks to, with a trailing "/" for a folder entry; nothing when the name
// could leave the target folder: absolute names, drive letters, ".."
// components (a backslash counts as a separator), an empty name, or a path
// longer than kMaxEntryPath bytes.
inline constexpr size_t kMaxEntryPath = 1024;
std::optional<std::string> SafeEntryName(std::string_view name);

// Depth-first search below `folder` for a regular file named `name` (ASCII
// case-insensitive), in listing order; entries beginning with "." are skipped.
bool FindFileInTree(const std::filesystem::path& folder, std::string_view name,
                    std::filesystem::path& out);

// Sum of the sizes of all regular files below `folder` (64-bit, no wrap).
uint64_t TreeSize(const std::filesystem::path& folder);
// The space the tree takes once copied over a folder of `volume`: each file
// rounded up to whole clusters, and each folder (`folder` itself included,
// since its entries go into the folder it is copied over) the clusters its
// entries take, one at least, with room for the copy's temporary name. On a
// volume that allocates in single bytes (unknown), the plain sum.
uint64_t TreeSizeOnVolume(const std::filesystem::path& folder, const VolumeSpace& volume);
// The same for the files an archive unpacks to, before they are there: its
// folders are those the files' paths name.
uint64_t FilesSizeOnVolume(const std::vector<ArchiveFile>& files, const VolumeSpace& volume);

}  // namespace zantor
