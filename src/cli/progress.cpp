#include "cli/progress.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/json_output.h"
#include "cli/terminal_text.h"
#include "core/size_text.h"

namespace zantor::cli {

namespace {

// A bar redrawn in place needs a terminal that knows the erase-line code.
bool RedrawableTerminal() {
  if (isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

std::atomic<bool> plainLinesOnly{false};

}  // namespace

ProgressBar::ProgressBar(const std::string& label, uint64_t total)
    : label_(Shown(label)),
      total_(total),
      terminal_(!plainLinesOnly.load() && RedrawableTerminal()),
      quiet_(QuietOutput()) {}

void ProgressBar::PlainLinesOnly(bool plain) { plainLinesOnly.store(plain); }

std::string ProgressBar::FormatBytes(uint64_t bytes) { return SizeText(bytes); }

void ProgressBar::SetPhase(const std::string& phase) {
  if (phase == phase_) return;
  phase_ = Shown(phase);
  phaseChanged_ = true;
}

void ProgressBar::Waiting(uint64_t done, int64_t seconds, const std::string& words) {
  if (finished_ || quiet_) return;
  if (terminal_) {
    // Redrawn as the seconds count.
    lastDraw_ = {};
    lastPercent_ = -1;
    Update(done, words);
    waitBlock_ = 0;
    return;
  }
  if (seconds / 10 == waitBlock_) return;
  waitBlock_ = seconds / 10;
  const int percent =
      total_ == 0 ? 0 : static_cast<int>(std::min<uint64_t>(100, done * 100 / total_));
  std::fprintf(stderr, "%s: %d%% %s\n", label_.c_str(), percent, Shown(words).c_str());
}

void ProgressBar::Update(uint64_t done, const std::string& given) {
  if (finished_ || quiet_) return;
  waitBlock_ = -1;
  const int percent =
      total_ == 0 ? 0 : static_cast<int>(std::min<uint64_t>(100, done * 100 / total_));
  const auto now = std::chrono::steady_clock::now();
  const std::string detail =
      phase_.empty() ? given : (given.empty() ? phase_ : phase_ + " " + given);
  const bool newPhase = phaseChanged_;
  phaseChanged_ = false;
  if (terminal_) {
    // Redraw at most ten times a second.
    if (!newPhase && percent == lastPercent_ && now - lastDraw_ < std::chrono::milliseconds(100)) {
      return;
    }
    constexpr int kWidth = 30;
    const int filled = percent * kWidth / 100;
    std::fprintf(stderr, "\r%-24.24s [%.*s%*s] %3d%% %s\033[K", label_.c_str(), filled,
                 "##############################", kWidth - filled, "", percent, detail.c_str());
    std::fflush(stderr);
  } else {
    // Plain output: one line per tenth, so logs stay short.
    if (!newPhase && percent / 10 == lastPercent_ / 10) return;
    std::fprintf(stderr, "%s: %d%% %s\n", label_.c_str(), percent, detail.c_str());
  }
  lastPercent_ = percent;
  lastDraw_ = now;
}

void ProgressBar::Finish(const std::string& outcome) {
  if (finished_) return;
  finished_ = true;
  if (quiet_) return;
  if (terminal_) {
    std::fprintf(stderr, "\r%-24.24s %s\033[K\n", label_.c_str(), outcome.c_str());
  } else {
    std::fprintf(stderr, "%s: %s\n", label_.c_str(), outcome.c_str());
  }
}

}  // namespace zantor::cli
