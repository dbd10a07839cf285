// What differs between the local and the online install, and the stage
// messages of the online one.
#include <algorithm>
#include <memory>

#include "core/message_target.h"
#include "core/messages.h"
#include "install/installer.h"

namespace zantor {

InstallVariant LocalInstallVariant(std::function<void(int64_t fileBytes)> onFileCopied) {
  InstallVariant variant;
  variant.marker = "ZuvuvoDora";
  variant.onFileCopied = std::move(onFileCopied);
  return variant;
}

InstallVariant OnlineInstallVariant(MessageTarget& target) {
  MessageTarget* to = &target;
  InstallVariant variant;
  variant.marker = "/zuvuvodora";
  variant.onTotal = [to](int64_t totalBytes) {
    to->Post(WM_INSTALL_PROGRESS, INSTALL_TOTAL, totalBytes);
  };
  variant.onFileCopied = [to](int64_t fileBytes) {
    to->Post(WM_INSTALL_PROGRESS, INSTALL_FILE_COPIED, fileBytes);
  };
  // Calls come one at a time, so the last stage posted needs no lock; a
  // message per whole percent is plenty for a status column.
  auto last = std::make_shared<int64_t>(-1);
  variant.onProgress = [to, last](const InstallProgress& progress) {
    const auto percent = static_cast<int>(ScaledShare(progress.done, progress.total, 100));
    const int64_t stage = PackInstallStage(progress.phase, percent);
    if (stage == *last) return;
    *last = stage;
    to->Post(WM_INSTALL_PROGRESS, INSTALL_STAGE, stage);
  };
  return variant;
}

int64_t PackInstallStage(InstallPhase phase, int percent) {
  return static_cast<int64_t>(phase) * 1000 + std::clamp(percent, 0, 100);
}

std::optional<InstallStage> UnpackInstallStage(int64_t value) {
  if (value < 0 || value % 1000 > 100 ||
      value / 1000 > static_cast<int64_t>(InstallPhase::kChecking)) {
    return std::nullopt;
  }
  return InstallStage{static_cast<InstallPhase>(value / 1000), static_cast<int>(value % 1000)};
}

}  // namespace zantor
