#include "cli/download_report.h"

#include "online/update_engine.h"

namespace zantor::cli {

std::vector<DownloadReport::Line> DownloadReport::FlushPending(std::optional<int32_t> unless) {
  std::vector<Line> lines;
  if (pending_ && pending_ != unless) {
    lines.push_back({*pending_, Event::kGivenUp, rows_[*pending_].attempts});
  }
  pending_.reset();
  return lines;
}

std::vector<DownloadReport::Line> DownloadReport::Downloading(int32_t row) {
  std::vector<Line> lines = FlushPending(row);
  Row& state = rows_[row];
  // The previous attempt ended without a word: it failed before its transfer.
  if (state.open) lines.push_back({row, Event::kAttemptFailed, state.attempts});
  ++state.attempts;
  state.open = true;
  return lines;
}

std::vector<DownloadReport::Line> DownloadReport::Failed(int32_t row) {
  Row& state = rows_[row];
  if (state.open) {
    state.open = false;
    std::vector<Line> lines = FlushPending(row);
    lines.push_back({row, Event::kAttemptFailed, state.attempts});
    pending_ = row;
    return lines;
  }
  // A second report without a new attempt: the package is given up.
  std::vector<Line> lines = FlushPending(row);
  lines.push_back({row, Event::kGivenUp, state.attempts});
  return lines;
}

std::vector<DownloadReport::Line> DownloadReport::Downloaded(int32_t row) {
  rows_[row].open = false;
  return FlushPending(row);
}

std::vector<DownloadReport::Line> DownloadReport::Finished() { return FlushPending(std::nullopt); }

std::string DownloadReport::Text(const Line& line, const std::string& failedText) {
  if (line.event == Event::kAttemptFailed) {
    return failedText + " (attempt " + std::to_string(line.attempt) + " of " +
           std::to_string(kDownloadAttempts) + ")";
  }
  // Given up before any attempt: the reason that follows says why.
  if (line.attempt == 0) return failedText;
  return failedText + ", given up after " + std::to_string(line.attempt) +
         (line.attempt == 1 ? " attempt" : " attempts");
}

}  // namespace zantor::cli
