#include "online/worker_event.h"

#include "core/messages.h"

namespace zantor {

std::optional<int32_t> ItemStatusOf(const OnlineEvent& event) {
  if (const auto* download = std::get_if<DownloadEvent>(&event)) {
    switch (download->kind) {
      case DownloadEvent::Kind::kStarted:
        return ITEM_DOWNLOADING;
      case DownloadEvent::Kind::kDownloaded:
        return ITEM_DOWNLOADED;
      case DownloadEvent::Kind::kAlreadyDownloaded:
        return ITEM_ALREADY_DOWNLOADED;
      case DownloadEvent::Kind::kFailed:
        return ITEM_DOWNLOAD_FAILED;
      case DownloadEvent::Kind::kFault:
        return ITEM_WORKER_FAULT;
      default:
        return std::nullopt;
    }
  }
  if (const auto* install = std::get_if<InstallEvent>(&event)) {
    switch (install->kind) {
      case InstallEvent::Kind::kStarted:
        return ITEM_INSTALLING;
      case InstallEvent::Kind::kInstalled:
        return ITEM_INSTALLED;
      case InstallEvent::Kind::kFailed:
        return ITEM_INSTALL_FAILED;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace zantor
