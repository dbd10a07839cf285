#include "online/net_run.h"

#include <gtest/gtest.h>

#include "core/messages.h"
#include "online/status_strings.h"

namespace zantor {
namespace {

TaskItem Item(const std::string& name, const std::string& version, int32_t row) {
  TaskItem item;
  item.name = name;
  item.version = version;
  item.language = "EN";
  item.row = row;
  return item;
}

class NetRunTest : public ::testing::Test {
 protected:
  // Three packages queued from table rows 0, 1 and 2.
  void SetUp() override {
    table.MergeRow("audi", "EN", "V1.00", "V1.10", "");
    table.MergeRow("benz", "EN", "V9.00", "V9.10", "");
    table.MergeRow("citroen", "EN", "V1.00", "V1.20", "");
    pending.Push(Item("audi", "V1.10", 0));
    pending.Push(Item("benz", "V9.10", 1));
    pending.Push(Item("citroen", "V1.20", 2));
    // Begin reads the filled queue, so it comes after the pushes.
    run.Begin(pending);
  }

  // One line per package: its name, then "done" or the cause as a number, then the detail in
  // brackets if there is one, as in "audi V1.10 EN done".
  std::vector<std::string> Summary() const {
    std::vector<std::string> out;
    for (const PackageOutcome& o : run.Outcomes()) {
      out.push_back(o.name + (o.done ? " done" : " " + std::to_string(int(o.cause))) +
                    (o.detail.empty() ? "" : " (" + o.detail + ")"));
    }
    return out;
  }

  SoftwareTable table;
  TaskQueue pending;
  NetRun run;
};

// A package used from the DownLoad folder is as good as downloaded; its row
// says so with a text of its own.
TEST_F(NetRunTest, AnAlreadyDownloadedPackageGoesOnToItsInstall) {
  run.OnItemStatus(ITEM_ALREADY_DOWNLOADED, 0, table);
  EXPECT_EQ(run.packages()[0].state, PackageState::kDownloaded);
  EXPECT_EQ(ItemStatusStringId(ITEM_ALREADY_DOWNLOADED), 1520u);
  EXPECT_NE(ItemStatusStringId(ITEM_ALREADY_DOWNLOADED), ItemStatusStringId(ITEM_DOWNLOADED));
  run.OnItemStatus(ITEM_INSTALLING, 0, table);
  run.OnItemStatus(ITEM_INSTALLED, 0, table);
  EXPECT_EQ(run.installed(), 1);
  EXPECT_EQ(Summary()[0], "audi V1.10 EN done");
}

TEST_F(NetRunTest, BeginLeavesTheQueueAsItWas) {
  EXPECT_EQ(run.queued(), 3);
  EXPECT_EQ(run.installed(), 0);
  TaskItem item;
  // Take empties the queue, so finding the full set of names shows that Begin took nothing out.
  std::vector<std::string> names;
  while (pending.Take(item)) names.push_back(item.name + "@" + std::to_string(item.row));
  EXPECT_EQ(names, (std::vector<std::string>{"audi@0", "benz@1", "citroen@2"}));
}

// Written the way Summary writes it, so the expectations don't hold enum numbers.
std::string Cause(FailureCause cause) { return std::to_string(int(cause)); }

TEST_F(NetRunTest, EachPackageEndsAsItsLastMessageSays) {
  // audi: one failed attempt, then downloaded and installed.
  run.OnItemStatus(ITEM_DOWNLOADING, 0, table);
  // Not final: the download that follows replaces the failure.
  run.OnItemStatus(ITEM_DOWNLOAD_FAILED, 0, table);
  run.OnItemStatus(ITEM_DOWNLOADING, 0, table);
  run.OnItemStatus(ITEM_DOWNLOADED, 0, table);
  run.OnItemStatus(ITEM_INSTALLING, 0, table);
  EXPECT_EQ(run.currentPackage(), "audi_V1.10_EN");
  run.OnItemStatus(ITEM_INSTALLED, 0, table);
  EXPECT_TRUE(run.currentPackage().empty());
  // benz: given up with the server's reason.
  run.OnItemStatus(ITEM_DOWNLOAD_FAILED, 1, table);
  // Adds the detail to the failure already recorded by the status message.
  run.NoteDownloadFailure(1, "HTTP 503");
  // citroen: the card is read-only.
  run.OnItemStatus(ITEM_INSTALL_FAILED, 2, table);
  // The noted cause replaces the kDamaged that an install failure has by itself.
  run.NoteInstallFailure(2, FailureCause::kReadOnly, "");
  EXPECT_EQ(run.installed(), 1);
  EXPECT_EQ(Summary(), (std::vector<std::string>{
                           "audi V1.10 EN done",
                           "benz V9.10 EN " + Cause(FailureCause::kDownloadFailed) + " (HTTP 503)",
                           "citroen V1.20 EN " + Cause(FailureCause::kReadOnly)}));
}

TEST_F(NetRunTest, AnInstallFailureWithoutAReasonIsADamagedPackage) {
  run.OnItemStatus(ITEM_INSTALL_FAILED, 1, table);
  EXPECT_EQ(Summary()[1], "benz V9.10 EN " + Cause(FailureCause::kDamaged));
}

TEST_F(NetRunTest, PackagesNeverReachedWereNotTried) {
  run.OnItemStatus(ITEM_INSTALLED, 0, table);
  // A download that was started but neither finished nor failed still counts as not tried.
  run.OnItemStatus(ITEM_DOWNLOADING, 1, table);
  EXPECT_EQ(Summary(), (std::vector<std::string>{
                           "audi V1.10 EN done", "benz V9.10 EN " + Cause(FailureCause::kNotTried),
                           "citroen V1.20 EN " + Cause(FailureCause::kNotTried)}));
}

TEST_F(NetRunTest, AnInstallerThatEndsEarlyFailsWhatIsUnfinished) {
  run.OnItemStatus(ITEM_INSTALLED, 0, table);
  run.OnItemStatus(ITEM_DOWNLOAD_FAILED, 1, table);
  run.OnItemStatus(ITEM_INSTALLING, 2, table);
  // Touches packages without an end of their own: audi stays done and benz keeps kDownloadFailed,
  // so citroen alone gets kInstallStopped and the detail.
  run.FailUnfinished(FailureCause::kInstallStopped, "no log");
  EXPECT_TRUE(run.currentPackage().empty());
  EXPECT_EQ(Summary(),
            (std::vector<std::string>{
                "audi V1.10 EN done", "benz V9.10 EN " + Cause(FailureCause::kDownloadFailed),
                "citroen V1.20 EN " + Cause(FailureCause::kInstallStopped) + " (no log)"}));
}

// The retry table numbers its rows afresh; packages done in the first pass
// stay done, and the counts are those of the retry.
TEST_F(NetRunTest, ARetryFollowsThePackagesToTheirNewRows) {
  run.OnItemStatus(ITEM_INSTALLED, 0, table);
  run.OnItemStatus(ITEM_DOWNLOAD_FAILED, 1, table);
  run.OnItemStatus(ITEM_DOWNLOAD_FAILED, 2, table);
  TaskQueue retry;
  retry.Push(Item("benz", "V9.10", 0));
  retry.Push(Item("citroen", "V1.20", 1));
  // The row numbers of the new queue replace the old ones, although the table passed below still
  // has audi in row 0. citroen loses its failure and stands as not tried until a message comes for
  // it.
  run.Retry(retry);
  EXPECT_EQ(run.queued(), 2);
  // The count restarts with the retry: audi was installed, yet this is 0 again.
  EXPECT_EQ(run.installed(), 0);
  // Row 0 is now benz, not audi.
  run.OnItemStatus(ITEM_INSTALLED, 0, table);
  EXPECT_EQ(run.installed(), 1);
  EXPECT_EQ(run.packages().size(), 3u);
  EXPECT_EQ(Summary(),
            (std::vector<std::string>{"audi V1.10 EN done", "benz V9.10 EN done",
                                      "citroen V1.20 EN " + Cause(FailureCause::kNotTried)}));
}

// What a retry takes again: the given-up downloads of the current pass
// only, with their rows in it; an attempt that failed before a later one
// succeeded is not among them.
TEST_F(NetRunTest, TheFailedDownloadsAreThoseOfTheCurrentPass) {
  run.OnItemStatus(ITEM_DOWNLOAD_FAILED, 0, table);
  run.OnItemStatus(ITEM_DOWNLOADING, 0, table);
  run.OnItemStatus(ITEM_DOWNLOADED, 0, table);
  run.OnItemStatus(ITEM_DOWNLOAD_FAILED, 1, table);
  run.OnItemStatus(ITEM_DOWNLOAD_FAILED, 2, table);
  std::vector<TaskItem> failed = run.FailedDownloads();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].name, "benz");
  EXPECT_EQ(failed[0].version, "V9.10");
  EXPECT_EQ(failed[0].language, "EN");
  EXPECT_EQ(failed[0].row, 1);
  EXPECT_EQ(failed[1].name, "citroen");
  EXPECT_EQ(failed[1].row, 2);

  TaskQueue retry;
  retry.Push(Item("citroen", "V1.20", 0));
  run.Retry(retry);
  EXPECT_TRUE(run.FailedDownloads().empty()) << "benz is not retried, citroen not yet failed";
  run.OnItemStatus(ITEM_DOWNLOAD_FAILED, 0, table);
  failed = run.FailedDownloads();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].name, "citroen");
  EXPECT_EQ(failed[0].row, 0);
}

// The order the packages ended in, as the command line lists them: the
// installs as they come, across a retry, and the downloads given up last.
TEST_F(NetRunTest, EndedListsThePackagesInTheOrderTheyEnded) {
  run.OnItemStatus(ITEM_DOWNLOAD_FAILED, 0, table);
  run.OnItemStatus(ITEM_INSTALL_FAILED, 1, table);
  run.OnItemStatus(ITEM_ALREADY_DOWNLOADED, 2, table);
  run.OnItemStatus(ITEM_INSTALLED, 2, table);
  TaskQueue retry;
  retry.Push(Item("audi", "V1.10", 0));
  run.Retry(retry);
  run.OnItemStatus(ITEM_INSTALLED, 0, table);
  std::vector<std::string> ended;
  for (const RunPackage& p : run.Ended()) {
    ended.push_back(p.name + (p.reused ? " reused" : "") + " " + std::to_string(int(p.state)));
  }
  EXPECT_EQ(ended, (std::vector<std::string>{
                       "benz " + std::to_string(int(PackageState::kInstallFailed)),
                       "citroen reused " + std::to_string(int(PackageState::kInstalled)),
                       "audi " + std::to_string(int(PackageState::kInstalled))}));
}

// The engine's failed queue gives up a package whose last attempt failed
// without a status of its own: it ends then, after the installs, with the
// cause of its last failed attempt still at hand.
TEST_F(NetRunTest, AGivenUpDownloadEndsWhateverItsLastStatus) {
  Reason refused;
  refused.id = reason_text::kCannotReach;
  run.OnItemStatus(ITEM_DOWNLOADING, 0, table);
  run.NoteAttemptReason(0, refused);
  run.NoteAttemptReason(0, Reason{});  // an attempt's start that carries none
  run.OnItemStatus(ITEM_DOWNLOADING, 0, table);
  run.OnItemStatus(ITEM_INSTALLED, 1, table);
  ASSERT_NE(run.PackageAt(0), nullptr);
  EXPECT_EQ(run.PackageAt(0)->attemptReason.id, reason_text::kCannotReach);
  EXPECT_EQ(run.PackageAt(0)->ended, 0);
  run.GiveUpDownload(0, "cannot reach");
  ASSERT_EQ(run.Ended().size(), 2u);
  EXPECT_EQ(run.Ended()[0].name, "benz");
  EXPECT_EQ(run.Ended()[1].name, "audi");
  EXPECT_EQ(Summary()[0],
            "audi V1.10 EN " + Cause(FailureCause::kDownloadFailed) + " (cannot reach)");
  EXPECT_EQ(run.PackageAt(3), nullptr);
}

// A retry pass renumbers the rows: a cause noted for a row belongs to the
// package then at that row, and a retried package starts without one.
TEST_F(NetRunTest, AttemptReasonsFollowThePackageNotTheRow) {
  Reason slow;
  slow.id = reason_text::kCannotReachInTime;
  run.NoteAttemptReason(1, slow);
  run.OnItemStatus(ITEM_DOWNLOAD_FAILED, 1, table);
  run.OnItemStatus(ITEM_DOWNLOAD_FAILED, 2, table);
  TaskQueue retry;
  retry.Push(Item("benz", "V9.10", 0));
  retry.Push(Item("citroen", "V1.20", 1));
  run.Retry(retry);
  ASSERT_NE(run.PackageAt(0), nullptr);
  EXPECT_EQ(run.PackageAt(0)->name, "benz");
  EXPECT_TRUE(run.PackageAt(0)->attemptReason.empty());
  run.NoteAttemptReason(1, slow);
  EXPECT_EQ(run.PackageAt(1)->attemptReason.id, reason_text::kCannotReachInTime);
  EXPECT_TRUE(run.PackageAt(0)->attemptReason.empty());
  EXPECT_TRUE(run.Ended().empty());
}

TEST_F(NetRunTest, RowsOutsideTheRunChangeOnlyTheCount) {
  run.OnItemStatus(ITEM_INSTALLED, 999, table);
  run.OnItemStatus(ITEM_INSTALL_FAILED, 7, table);
  // The installed message for row 999 is counted though no package has that row; the failure for
  // row 7 isn't.
  EXPECT_EQ(run.installed(), 1);
  for (const PackageOutcome& o : run.Outcomes()) EXPECT_FALSE(o.done) << o.name;
}

}  // namespace
}  // namespace zantor
