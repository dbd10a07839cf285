// Turns the download worker's row events into one line per event: each failed
// attempt, naming it, and the giving up of a package.
//
// The worker tells a failed transfer with ITEM_DOWNLOAD_FAILED, an attempt that
// failed before its transfer only by starting the next attempt, and the giving
// up with one more ITEM_DOWNLOAD_FAILED, or with none when it gives up right
// after a failed attempt (a silent last attempt, or a local file that cannot
// be made). So the giving up is sometimes known only when the worker moves on
// to the next package or ends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zantor::cli {

class DownloadReport {
 public:
  enum class Event { kAttemptFailed, kGivenUp };
  struct Line {
    int32_t row;
    Event event;
    int attempt;  // the failed attempt, or the attempts made before giving up
    bool operator==(const Line&) const = default;
  };

  // Each returns the lines the event completes, in order.
  std::vector<Line> Downloading(int32_t row);  // ITEM_DOWNLOADING: an attempt starts
  std::vector<Line> Failed(int32_t row);       // ITEM_DOWNLOAD_FAILED
  std::vector<Line> Downloaded(int32_t row);   // ITEM_DOWNLOADED
  std::vector<Line> Finished();                // the downloads' end (DownloadEvent::kAllDone)

  // A retry run starts: attempts count from one again.
  void Restart() { rows_.clear(); }

  // "Download failed (attempt 2 of 3)", "Download failed, given up after 3 attempts".
  static std::string Text(const Line& line, const std::string& failedText);

 private:
  struct Row {
    int attempts = 0;
    bool open = false;  // an attempt started and has not ended yet
  };
  std::vector<Line> FlushPending(std::optional<int32_t> unless);

  std::map<int32_t, Row> rows_;
  // The row whose last attempt failed: it is given up unless another attempt starts.
  std::optional<int32_t> pending_;
};

}  // namespace zantor::cli
