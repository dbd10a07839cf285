// The online view's checks around a run: the card's room for the ticked
// packages (their sizes asked before any download), a card changed under a
// ticked list, an install that stopped moving, and a read-back that could
// read only the computer's cache.
#include <QPainter>
#include <QRegularExpression>
#include <atomic>
#include <system_error>
#include <thread>

#include "install/run_outcome.h"
#include "online/package_sizes.h"
#include "platform/codepage.h"
#include "platform/shown_text.h"
#include "platform/volume.h"
#include "ui/gui_thread_call.h"
#include "ui/net_update_view.h"

namespace zantor {

namespace {

constexpr unsigned kCardReadOnly = 1808;
constexpr unsigned kCardTooSmall = 1809;
constexpr unsigned kCardNowTicksCleared = 1639;
constexpr unsigned kCardNow = 1640;
constexpr unsigned kCacheOnlyCheck = 2102;
constexpr unsigned kInstalledStatus = 205;

std::string FileOf(const SoftwareRow& row) {
  return PackageFileName(row.name, row.available, row.language);
}

}  // namespace

struct CNetUpdateView::SizeAsk {
  std::atomic<bool> cancel{false};
};

void CNetUpdateView::CheckCard() {
  refusal_.clear();
  if (state_ != ViewState::ListShown || shownSerial_.empty()) return;
  const std::string root = data().GetDeviceRoot(shownSerial_);
  if (root.empty()) return;
  // Before a byte is downloaded: a card that takes no writes takes no update,
  // and one without room for the ticked packages would fill up half-way.
  if (IsReadOnlyVolume(root)) {
    refusal_ = Text(kCardReadOnly);
    return;
  }
  const uint64_t needed = TickedBytes();
  refusal_ = QString::fromStdString(TooSmallText(TextOf(kCardTooSmall), needed, FreeBytes(root)));
  // A figure and its unit stay on one line of the wrapped box.
  static const QRegularExpression figureUnit(QStringLiteral("([0-9]) (KB|MB)"));
  refusal_.replace(figureUnit, QStringLiteral("\\1\u00A0\\2"));
}

uint64_t CNetUpdateView::TickedBytes() const {
  uint64_t total = 0;
  const std::string installed = TextOf(kInstalledStatus);
  for (const SoftwareRow& row : table_.rows()) {
    // What Update would queue: a package installed earlier in this view is not fetched again.
    if (!row.checked || row.available.empty() || EqualsNoCase(row.status, installed)) continue;
    // One whose size is not known is checked when its download begins.
    if (const auto found = sizes_.find(FileOf(row)); found != sizes_.end()) total += found->second;
  }
  return total;
}

void CNetUpdateView::AskSizes() {
  // One probe at a time; a list shown meanwhile is asked for after it.
  if (sizeAsk_) {
    askAgain_ = true;
    return;
  }
  askAgain_ = false;
  // A card that takes no writes is refused whatever the sizes.
  if (const std::string root = data().GetDeviceRoot(shownSerial_);
      root.empty() || IsReadOnlyVolume(root)) {
    return;
  }
  // Every offered package, ticked or not, so that a later tick is counted at once.
  std::vector<TaskItem> items;
  for (const SoftwareRow& row : table_.rows()) {
    if (row.available.empty() || sizes_.contains(FileOf(row))) continue;
    TaskItem item;
    item.name = row.name;
    item.version = row.available;
    item.language = row.language;
    item.packageFile = FileOf(row);
    items.push_back(std::move(item));
  }
  if (items.empty()) return;
  auto ask = std::make_shared<SizeAsk>();
  sizeAsk_ = ask;
  // The thread owns what it uses; a view that has gone drops its answer.
  try {
    std::thread([this, ask, items, settings = engine_->settings(), gui = gui_] {
      std::vector<std::optional<uint64_t>> sizes;
      try {
        sizes = PackageSizes(settings, items, &ask->cancel);
      } catch (...) {
        sizes.clear();  // nothing learnt: each download's own check stays
      }
      // While a question is open the answer waits for it, as the workers' events do.
      gui->Post([this, ask, items, sizes = std::move(sizes)] {
        Deliver([this, ask, items, sizes] { SizesKnown(ask, items, sizes); });
      });
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the sizes are checked as each download begins.
    sizeAsk_.reset();
  }
}

void CNetUpdateView::SizesKnown(const std::shared_ptr<SizeAsk>& ask,
                                const std::vector<TaskItem>& items,
                                const std::vector<std::optional<uint64_t>>& sizes) {
  // Sizes are the packages', whichever card or list they were asked for.
  for (size_t i = 0; i < items.size() && i < sizes.size(); ++i) {
    if (sizes[i]) sizes_[items[i].packageFile] = *sizes[i];
  }
  if (ask != sizeAsk_) return;
  sizeAsk_.reset();
  if (askAgain_ && state_ == ViewState::ListShown) AskSizes();
  ApplyControls();
  update();
  if (startWhenSized_ && !sizeAsk_) {
    startWhenSized_ = false;
    if (state_ == ViewState::ListShown) UpdateClicked();
  }
}

void CNetUpdateView::DropSizeAsk() {
  if (sizeAsk_) sizeAsk_->cancel.store(true);
  sizeAsk_.reset();
  startWhenSized_ = false;
  askAgain_ = false;
}

bool CNetUpdateView::AnyRowTicked() const {
  for (const SoftwareRow& row : table_.rows()) {
    if (row.checked && !row.available.empty()) return true;
  }
  return false;
}

QString CNetUpdateView::CardChangedText(const std::string& serial, bool ticked) const {
  return Text(ticked ? kCardNowTicksCleared : kCardNow)
      .replace(QStringLiteral("%1"), QString::fromStdString(ShownText(serial)));
}

void CNetUpdateView::InstallProgressSeen() {
  lastInstallProgress_ = std::chrono::steady_clock::now();
  if (!installStallTimer_.isActive()) {
    installStallTimer_.setInterval(
        static_cast<int>(std::min<std::chrono::milliseconds::rep>(1000, stallAfter.count())));
    installStallTimer_.start();
  }
  if (!stalled_) return;
  stalled_ = false;
  update();
}

void CNetUpdateView::CheckInstallStall() {
  const bool installing = IsTransferState(state_) && installingRow_ >= 0;
  if (!installing) {
    installStallTimer_.stop();
    if (stalled_) {
      stalled_ = false;
      update();
    }
    return;
  }
  if (stalled_ || std::chrono::steady_clock::now() - lastInstallProgress_ < stallAfter) return;
  stalled_ = true;
  update();
}

std::string CNetUpdateView::CacheOnlyNote() const {
  if (cacheOnly_.empty()) return {};
  return FormatText(TextOf(kCacheOnlyCheck), {ShownText(cacheOnly_)});
}

}  // namespace zantor
