// DownloadReport: the download worker's row events become one line per
// failed attempt and one per package given up.
#include "cli/download_report.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace zantor::cli {

// Replays scripted worker events against a DownloadReport and compares the lines it returns with
// the expected ones. Play feeds the Steps to one report in order and joins what each call returns,
// so a case checks the whole sequence rather than single calls. Attempt and GivenUp build the
// expected lines. PrintTo sits beside DownloadReport's namespace, outside the unnamed one, so that
// gtest finds it by argument lookup and prints readable lines when a comparison fails.
void PrintTo(const DownloadReport::Line& line, std::ostream* out) {
  *out << (line.event == DownloadReport::Event::kGivenUp ? "given up" : "attempt failed") << " row "
       << line.row << " #" << line.attempt;
}

namespace {

using Event = DownloadReport::Event;
using Line = DownloadReport::Line;

// One worker event: D(ownloading), F(ailed), K (downloaded), E(nd of downloads),
// R(estart for a retry), each with its row.
struct Step {
  char event;
  int32_t row;
};

// Starts from a fresh report, so attempt counts cannot carry over from one case to the next;
// within a case they persist until the report itself resets them.
std::vector<Line> Play(const std::vector<Step>& steps) {
  DownloadReport report;
  std::vector<Line> lines;
  for (const Step& step : steps) {
    std::vector<Line> more;
    switch (step.event) {
      case 'D':
        more = report.Downloading(step.row);
        break;
      case 'F':
        more = report.Failed(step.row);
        break;
      case 'K':
        more = report.Downloaded(step.row);
        break;
      case 'E':
        // The end belongs to no row, so the 0 written beside 'E' and 'R' in the cases is filler.
        more = report.Finished();
        break;
      case 'R':
        report.Restart();
        break;
    }
    lines.insert(lines.end(), more.begin(), more.end());
  }
  return lines;
}

Line Attempt(int32_t row, int n) { return {row, Event::kAttemptFailed, n}; }
Line GivenUp(int32_t row, int n) { return {row, Event::kGivenUp, n}; }

TEST(DownloadReportTest, OneLinePerFailedAttemptAndOneForGivingUp) {
  struct Case {
    const char* label;
    std::vector<Step> steps;
    std::vector<Line> lines;
  };
  // Attempts are not simply counted by 'F'. D D D F on row 0 must still give attempts 1, 2 and 3,
  // because a new D for the same row means the one before it failed. In the first case the fourth
  // F has no D before it, so it must not produce an attempt 4.
  const Case cases[] = {
      {"three failed transfers",
       {{'D', 0}, {'F', 0}, {'D', 0}, {'F', 0}, {'D', 0}, {'F', 0}, {'F', 0}, {'E', 0}},
       {Attempt(0, 1), Attempt(0, 2), Attempt(0, 3), GivenUp(0, 3)}},
      {"attempts failing before the transfer",
       {{'D', 0}, {'D', 0}, {'D', 0}, {'F', 0}, {'E', 0}},
       {Attempt(0, 1), Attempt(0, 2), Attempt(0, 3), GivenUp(0, 3)}},
      {"local file cannot be made, next package follows",
       {{'D', 0}, {'F', 0}, {'D', 1}, {'K', 1}, {'E', 0}},
       {Attempt(0, 1), GivenUp(0, 1)}},
      {"second attempt succeeds",
       {{'D', 0}, {'F', 0}, {'D', 0}, {'K', 0}, {'E', 0}},
       {Attempt(0, 1)}},
      {"clean download", {{'D', 0}, {'K', 0}, {'D', 1}, {'K', 1}, {'E', 0}}, {}},
      {"give up of one row, then the next row",
       {{'D', 0}, {'F', 0}, {'D', 0}, {'D', 0}, {'F', 0}, {'F', 0}, {'D', 1}, {'F', 1}, {'E', 0}},
       {Attempt(0, 1), Attempt(0, 2), Attempt(0, 3), GivenUp(0, 3), Attempt(1, 1), GivenUp(1, 1)}},
      {"a retry counts from one again",
       {{'D', 0},
        {'F', 0},
        {'D', 0},
        {'F', 0},
        {'D', 0},
        {'F', 0},
        {'F', 0},
        {'E', 0},
        {'R', 0},
        {'D', 0},
        {'F', 0},
        {'D', 0},
        {'K', 0},
        {'E', 0}},
       {Attempt(0, 1), Attempt(0, 2), Attempt(0, 3), GivenUp(0, 3), Attempt(0, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Play(c.steps), c.lines);
  }
}

TEST(DownloadReportTest, TextNamesTheAttempt) {
  EXPECT_EQ(DownloadReport::Text(Attempt(0, 2), "Download failed"),
            "Download failed (attempt 2 of 3)");
  EXPECT_EQ(DownloadReport::Text(GivenUp(0, 3), "Download failed"),
            "Download failed, given up after 3 attempts");
  // One attempt takes the singular, unlike the plural form above.
  EXPECT_EQ(DownloadReport::Text(GivenUp(0, 1), "Download failed"),
            "Download failed, given up after 1 attempt");
  // Given up before any attempt (a name that cannot be a file): the reason
  // printed after it says why, not a count of none.
  EXPECT_EQ(DownloadReport::Text(GivenUp(0, 0), "Download failed"), "Download failed");
}

}  // namespace
}  // namespace zantor::cli
