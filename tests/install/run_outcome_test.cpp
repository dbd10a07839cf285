/*
 * Checks the wording of a run's result, from the outcomes of single packages up to the totals over
 * several cards. An outcome list goes through a summary function that picks a string, takes its
 * text from Lookup and fills in the numbered arguments, and the tests compare the finished
 * strings. A failure takes a similar path: an installer error maps to a cause, the cause to a
 * string id, and that id's text ends up behind the package name.
 */
#include "install/run_outcome.h"

#include <gtest/gtest.h>

#include <set>

namespace zantor {
namespace {

// Cause ids have no text here and come back as their number, so an expected <1213> pins the id and
// not its wording.
std::string Lookup(unsigned id) {
  switch (id) {
    case 157:
      return "The update has finished.";
    case 218:
      return "Update finished.";
    case 1210:
      return "%1 of %2 packages were installed. These were not:";
    case 1211:
      return "%1 of %2 installed; %3 not installed.";
    case 1531:
      return "All %1 cards done.";
    case 1532:
      return "%1 of %2 cards done.";
    case 1533:
      return "Card %1: all.";
    case 1534:
      return "Card %1: %2 of %3. Not:";
    case 1535:
      return "%1 of %2 cards updated.";
    case 1536:
      return "%1 of %2 cards updated; %3 not.";
    default:
      return "<" + std::to_string(id) + ">";
  }
}

TEST(RunOutcome, OnlyAFullRunSaysFinished) {
  std::vector<PackageOutcome> all{{"benz", true}, {"audi", true}};
  EXPECT_EQ(InstallSummaryText(all, Lookup), "The update has finished.");
  EXPECT_EQ(InstallSummaryStatus(all, Lookup), "Update finished.");
  // Nothing installed is no success either.
  EXPECT_FALSE(AllDone({}));
  // An empty list has no failed package, so a check that only looks for failures would call it
  // finished.
  EXPECT_NE(InstallSummaryText({}, Lookup), "The update has finished.");
}

TEST(RunOutcome, NamesEachPackageThatWasNotInstalledWithItsCause) {
  std::vector<PackageOutcome> run{
      {"benz V10.00 EN", true},
      {"audi V2.00 EN", false, FailureCause::kReadOnly},
      {"volvo V1.00 EN", false, FailureCause::kDownloadFailed, "503 Service Unavailable"},
  };
  // One package of three is in, giving %1 = 1 and %2 = 3. The installed one gets no line, the
  // others follow in run order, and brackets appear only where the outcome carries a detail.
  EXPECT_EQ(InstallSummaryText(run, Lookup),
            "1 of 3 packages were installed. These were not:\n"
            "audi V2.00 EN: <1213>\n"
            "volvo V1.00 EN: <1218> (503 Service Unavailable)");
  EXPECT_EQ(InstallSummaryStatus(run, Lookup), "1 of 3 installed; 2 not installed.");
}

TEST(RunOutcome, InstallerErrorsMapToTheCausesAMechanicKnows) {
  struct Case {
    InstallError error;
    FailureCause cause;
  };
  // The mapping is many to one: a full and a too small medium share kCardFull, and damaged entries
  // and an unreadable archive share kDamaged.
  for (const Case& c : std::initializer_list<Case>{
           {InstallError::kReadOnlyMedium, FailureCause::kReadOnly},
           {InstallError::kMediumFull, FailureCause::kCardFull},
           {InstallError::kMediumTooSmall, FailureCause::kCardFull},
           {InstallError::kNoDeviceFolder, FailureCause::kCardRemoved},
           {InstallError::kDamagedEntries, FailureCause::kDamaged},
           {InstallError::kUnreadableArchive, FailureCause::kDamaged},
           {InstallError::kVerifyFailed, FailureCause::kBadReadBack},
           {InstallError::kCancelled, FailureCause::kNotTried},
           {InstallError::kCopyFailed, FailureCause::kOther},
       }) {
    InstallFailure failure;
    failure.error = c.error;
    EXPECT_EQ(CauseOf(failure), c.cause) << static_cast<int>(c.error);
  }
}

// Every cause has its own words.
TEST(RunOutcome, EachCauseHasItsOwnString) {
  const FailureCause causes[] = {
      FailureCause::kReadOnly, FailureCause::kCardFull,       FailureCause::kCardRemoved,
      FailureCause::kDamaged,  FailureCause::kBadReadBack,    FailureCause::kDownloadFailed,
      FailureCause::kNotTried, FailureCause::kInstallStopped, FailureCause::kOther};
  std::set<unsigned> ids;
  for (FailureCause cause : causes) ids.insert(CauseStringId(cause));
  // A set drops duplicates, so two causes sharing an id leave fewer than the nine listed. A new
  // cause is covered only once it is added to the array.
  EXPECT_EQ(ids.size(), std::size(causes));
  EXPECT_EQ(CauseStringId(FailureCause::kInstallStopped), 1351u);
}

TEST(RunOutcome, FormatTextReplacesNumberedArgumentsOnce) {
  EXPECT_EQ(FormatText("%2 then %1", {"a", "b"}), "b then a");
  // An argument holding a placeholder is not expanded again; a missing one stays.
  EXPECT_EQ(FormatText("%1 %3 100%", {"%2", "x"}), "%2 %3 100%");
}

// A run onto several cards names every card, and under a card that lacks
// something each package it lacks with the cause.
TEST(RunOutcome, SeveralCardsNameEachCardsResult) {
  const CardResult good{{"ZT01", "/a/"}, {{"a.zip", true}, {"b.zip", true}}};
  const CardResult locked{{"ZT02", "/b/"},
                          {{"a.zip", false, FailureCause::kReadOnly}, {"b.zip", true}}};
  EXPECT_EQ(CardsSummaryText({good, good}, Lookup),
            "All 2 cards done.\nCard ZT01: all.\nCard ZT01: all.");
  EXPECT_EQ(CardsSummaryStatus({good, good}, Lookup), "2 of 2 cards updated.");
  // The locked card has one of its two packages, so it does not count as done: 1 of 2 cards. Its
  // own line counts packages and lists only a.zip, while the good card gets the short form.
  EXPECT_EQ(CardsSummaryText({good, locked}, Lookup),
            "1 of 2 cards done.\nCard ZT01: all.\nCard ZT02: 1 of 2. Not:\n    a.zip: <1213>");
  EXPECT_EQ(CardsSummaryStatus({locked, good}, Lookup), "1 of 2 cards updated; 1 not.");
  // A card that got nothing (no package in the run) is not updated.
  EXPECT_EQ(CardsSummaryStatus({{{"ZT03", "/c/"}, {}}}, Lookup), "0 of 1 cards updated; 1 not.");
}

}  // namespace
}  // namespace zantor
