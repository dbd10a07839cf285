// What the files of the online update view share: the module's string
// numbers it uses, its layout constants and small helpers.
#pragma once

#include <QColor>
#include <QString>
#include <chrono>
#include <cstdint>
#include <string>

#include "install/installer.h"
#include "install/run_outcome.h"
#include "platform/shown_text.h"
#include "ui/edges.h"

namespace zantor::net_view {

// String numbers of the module.
inline constexpr unsigned kLoginBitmap = 145;
inline constexpr unsigned kUpdateBitmap = 142;
inline constexpr unsigned kLoginCaption = 184;
inline constexpr unsigned kUpdateCaption = 185;
inline constexpr unsigned kStatusCaption = 228;
inline constexpr unsigned kEmptyUser = 172;
inline constexpr unsigned kShortPassword = 173;
inline constexpr unsigned kNoMedium = 170;
inline constexpr unsigned kLoggingIn = 198;
inline constexpr unsigned kListFailed = 193;
inline constexpr unsigned kListReady = 194;
inline constexpr unsigned kDownloadFailed = 212;
inline constexpr unsigned kDownloaded = 203;
inline constexpr unsigned kInstalled = 205;
inline constexpr unsigned kRunFinished = 218;
inline constexpr unsigned kUpdateFinished = 157;
inline constexpr unsigned kRetryQuestion = 221;
inline constexpr unsigned kQuitQuestion = 220;
inline constexpr unsigned kPackageWord = 214;
inline constexpr unsigned kBeingInstalled = 222;
inline constexpr unsigned kQueuedLabel = 225;
inline constexpr unsigned kInstalledLabel = 226;
inline constexpr unsigned kInstallFailed = 217;
inline constexpr unsigned kNotInstalled = 1350;
inline constexpr unsigned kLogNotOpened = 1352;
inline constexpr unsigned kInstallerFault = 1353;
inline constexpr unsigned kLoginStopped = 1354;
inline constexpr unsigned kCardChangedDuringQuestion = 1355;
inline constexpr unsigned kQuitting = 1356;
inline constexpr unsigned kDeviceInterrupted = 1360;
inline constexpr unsigned kCannotLogIn = 1361;
inline constexpr unsigned kCannotGetList = 1362;
inline constexpr unsigned kUserNameLabel = 174;
inline constexpr unsigned kPasswordLabel = 175;
inline constexpr unsigned kRememberLabel = 186;
inline constexpr unsigned kSerialLabel = 142;
inline constexpr unsigned kProgressLabel = 139;
inline constexpr unsigned kSoftwareListName = 1600;
inline constexpr unsigned kOlderQuestion = 1800;
inline constexpr unsigned kReinstallQuestion = 1801;
inline constexpr unsigned kWaitingForServer = 1802;
inline constexpr unsigned kAttemptFailed = 1803;
inline constexpr unsigned kSomeNotDownloaded = 1804;
inline constexpr unsigned kRetryWithCauses = 1805;
inline constexpr unsigned kFailedPackageLine = 1806;
inline constexpr unsigned kAndMore = 1807;
inline constexpr unsigned kCardReadOnly = 1808;
inline constexpr unsigned kCheckingRoom = 2100;
inline constexpr unsigned kCardNotAnswering = 1431;

// The retry question lists this many packages, then how many more.
inline constexpr size_t kRetryListed = 10;
// How often the download line is looked at while no byte comes.
inline constexpr int kStallCheckMs = 500;
// Failures in red, beside what they concern.
inline const QColor kRefusalColor{200, 0, 0};

inline constexpr int kMinPasswordLength = 6;
inline constexpr int kTableFontPixels = 12;
inline constexpr unsigned kColumnHeaders[] = {177, 178, 207, 179, 180, 181};

// The table's boxes are given by their edges like every layout.
inline constexpr auto& Box = Edges;

inline int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline QString Q(const std::string& text) { return QString::fromStdString(text); }

// What the installer said beyond its cause: the file that read back wrong, or
// the journal step that failed.
inline std::string InstallDetail(const InstallFailure& failure) {
  if (std::string refused = RefusalDetail(failure); !refused.empty()) return refused;
  if (!failure.badFile.empty()) return ShownText(failure.badFile);
  if (!failure.mediumError.empty()) return ShownText(failure.mediumError);
  return ShownText(failure.journalError);
}

}  // namespace zantor::net_view
