// Progress of one long piece of work on the terminal: a redrawn bar when
// stderr is a terminal that is not TERM=dumb, otherwise a plain line now and
// then (no escape codes); nothing under --quiet.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zantor::cli {

class ProgressBar {
 public:
  // The label is shown with control characters escaped.
  ProgressBar(const std::string& label, uint64_t total);
  // `detail` is shown after the bar (for example a rate).
  void Update(uint64_t done, const std::string& detail = {});
  void SetTotal(uint64_t total) { total_ = total; }
  // Names the stage of the work ("Copying") before the detail; a new stage
  // is shown at once, also in plain output.
  void SetPhase(const std::string& phase);
  // No byte has come for `seconds`: the detail gives way to `words`
  // ("Waiting for the server (7 s)…"). Plain output says so when the wait
  // begins and every ten seconds after.
  void Waiting(uint64_t done, int64_t seconds, const std::string& words);
  // Ends the bar's line with the outcome.
  void Finish(const std::string& outcome);

  // While several cards print at once, bars made from now on print plain
  // lines, each with its label, instead of being redrawn in place.
  static void PlainLinesOnly(bool plain);

  // The programs' one size form ("315.0 MB", "512 KB"): SizeText.
  static std::string FormatBytes(uint64_t bytes);

 private:
  std::string label_;
  uint64_t total_;
  bool terminal_;
  bool quiet_;
  bool finished_ = false;
  std::string phase_;
  bool phaseChanged_ = false;
  int lastPercent_ = -1;
  int64_t waitBlock_ = -1;  // the ten seconds of the wait last printed
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace zantor::cli
