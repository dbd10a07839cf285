#include "online/software_table.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/codepage.h"

namespace zantor {
namespace {

// The map sorts by language code, so the order written in a test does not reach the table: {"EN",
// "DE"} is iterated as DE, EN.
VehicleInfo Vehicle(std::string name, std::map<std::string, std::string> languages) {
  VehicleInfo v;
  v.name = std::move(name);
  v.languages = std::move(languages);
  return v;
}

// Joins the two parts that identify a row, so one comparison covers the content and the order of
// the table.
std::vector<std::string> Names(const SoftwareTable& table) {
  std::vector<std::string> out;
  for (const auto& row : table.rows()) out.push_back(row.name + "/" + row.language);
  return out;
}

// The first differing character decides: in "V10.00" against "V9.00" that is '1' against '9', so
// V10.00 counts as lower. A longer text beats its own prefix, and lower case ranks above upper
// case.
TEST(VersionGreater, ComparesTextsNotNumbers) {
  EXPECT_FALSE(VersionGreater("V10.00", "V9.00"));
  EXPECT_TRUE(VersionGreater("V9.10", "V9.00"));
  EXPECT_FALSE(VersionGreater("V9.00", "V9.00"));
  EXPECT_TRUE(VersionGreater("V9.00a", "V9.00"));
  EXPECT_TRUE(VersionGreater("v1", "V1"));
}

TEST(SoftwareTable, ShowDevicePutsTheBaseSoftwareFirst) {
  SoftwareTable table;
  table.ShowDevice(
      {Vehicle("audi", {{"EN", "V1.00"}, {"DE", "V1.10"}}), Vehicle("benz", {{"EN", "V2.00"}})},
      "EN", "V3.00");
  EXPECT_EQ(Names(table),
            (std::vector<std::string>{"zuvuvodora/EN", "audi/DE", "audi/EN", "benz/EN"}));
  EXPECT_EQ(table.rows()[0].installed, "V3.00");
  EXPECT_EQ(table.rows()[1].installed, "V1.10");
  for (const auto& row : table.rows()) EXPECT_FALSE(row.checked);
}

TEST(SoftwareTable, ServerListMergesAndChecks) {
  SoftwareTable table;
  table.ShowDevice({Vehicle("audi", {{"EN", "V1.00"}}), Vehicle("benz", {{"EN", "V9.00"}}),
                    Vehicle("fiat", {{"EN", "V2.00"}})},
                   "EN", "V3.00");
  TaskQueue pending;
  auto push = [&](std::string n, std::string v, std::string l) {
    TaskItem item;
    item.name = n;
    item.version = v;
    item.language = l;
    pending.Push(item);
  };
  push("Audi", "V1.10", "EN");        // newer: offered on the installed row
  push("Benz", "V10.00", "EN");       // "V10.00" is not greater than "V9.00": older
  push("Fiat", "V1.00", "EN");        // older: shown, unticked
  push("Fiat", "V0.90", "EN");        // a lower second offer does not replace it
  push("Audi", "V1.10", "DE");        // another language: new row
  push("Citroen", "V1.00", "EN");     // not installed: new row in name order
  push("ZuvuvoDora", "V3.10", "EN");  // device software
  push("ZuvuvoDora", "V4.00", "DE");  // other language than the device row
  table.FillFromServerList(pending);
  EXPECT_TRUE(pending.IsEmpty());

  struct Expect {
    std::string name, language, installed, available;
    bool checked;
    bool dimmed;
  };
  const std::vector<Expect> expected = {
      {"zuvuvodora", "EN", "V3.00", "V3.10", true, false},
      {"audi", "EN", "V1.00", "V1.10", true, false},
      {"audi", "DE", "", "V1.10", true, false},
      {"benz", "EN", "V9.00", "V10.00", false, false},
      {"citroen", "EN", "", "V1.00", true, false},
      {"fiat", "EN", "V2.00", "V1.00", false, false},
  };
  ASSERT_EQ(table.size(), expected.size()) << testing::PrintToString(Names(table));
  for (size_t r = 0; r < expected.size(); ++r) {
    const SoftwareRow& row = table.rows()[r];
    EXPECT_EQ(row.name, expected[r].name) << r;
    EXPECT_EQ(row.language, expected[r].language) << r;
    EXPECT_EQ(row.installed, expected[r].installed) << r;
    EXPECT_EQ(row.available, expected[r].available) << r;
    EXPECT_EQ(row.checked, expected[r].checked) << r;
    EXPECT_EQ(row.dimmed, expected[r].dimmed) << r;
  }
}

TEST(SoftwareTable, MergeRowRules) {
  SoftwareTable table;
  // A missing name or language is refused with 0, which is also the index of the first row. Only
  // the unchanged size tells a refusal from a merge into row 0.
  EXPECT_EQ(table.MergeRow("", "EN", "V1", "", ""), 0);
  EXPECT_EQ(table.MergeRow("Audi", "", "V1", "", ""), 0);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.MergeRow("ZuvuvoDora", "EN", "V1", "", ""), 0);
  EXPECT_EQ(table.MergeRow("Benz", "EN", "V1", "", ""), 1);
  // audi sorts before benz, takes index 1 and moves benz to 2. An index returned earlier can
  // therefore be out of date after the next merge.
  EXPECT_EQ(table.MergeRow("audi", "EN", "V1", "", ""), 1);
  // A higher installed version replaces the lower one, nothing else changes.
  EXPECT_EQ(table.MergeRow("AUDI", "EN", "V2", "V9", ""), 1);
  EXPECT_EQ(table.rows()[1].installed, "V2");
  EXPECT_EQ(table.rows()[1].available, "");
  // Two offers of software that is not installed make two rows.
  const int first = table.MergeRow("Citroen", "EN", "", "V1", "");
  const int second = table.MergeRow("Citroen", "EN", "", "V1", "");
  EXPECT_NE(first, second);
  // One device row, audi, benz and two citroen rows.
  EXPECT_EQ(table.size(), 5u);
}

TEST(SoftwareTable, NoDeviceRowMeansNoReservedRow) {
  // Without a device version there is no base software row; the first
  // vehicle must neither take its offer nor be passed over by the merge.
  SoftwareTable table;
  table.ShowDevice({Vehicle("audi", {{"EN", "V1.00"}})}, "EN", "");
  ASSERT_EQ(table.size(), 1u);
  TaskQueue pending;
  // The offer for the device software finds no row to go to and is dropped, so the size stays 1.
  TaskItem device{"ZuvuvoDora", "V3.00", "EN", "", -1};
  TaskItem audi{"Audi", "V1.10", "EN", "", -1};
  pending.Push(device);
  pending.Push(audi);
  table.FillFromServerList(pending);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.rows()[0].name, "audi");
  EXPECT_EQ(table.rows()[0].available, "V1.10");
}

TEST(SoftwareTable, OnlyRowsWithAnOfferStayChecked) {
  SoftwareTable table;
  table.MergeRow("ZuvuvoDora", "EN", "V1", "", "");
  table.MergeRow("Audi", "EN", "", "V2", "");
  EXPECT_FALSE(table.SetChecked(0, true));
  EXPECT_FALSE(table.rows()[0].checked);
  EXPECT_FALSE(table.ToggleChecked(0));
  EXPECT_TRUE(table.ToggleChecked(1));
  EXPECT_TRUE(table.rows()[1].checked);
  // The result says whether the row could be changed, not its new state: this call returns true
  // and leaves the row unchecked.
  EXPECT_TRUE(table.ToggleChecked(1));
  EXPECT_FALSE(table.rows()[1].checked);
  EXPECT_FALSE(table.SetChecked(7, true));
}

TEST(SoftwareTable, QueueCheckedRowsSkipsInstalledAndUnoffered) {
  SoftwareTable table;
  table.MergeRow("ZuvuvoDora", "EN", "V1", "", "");
  table.MergeRow("Audi", "EN", "", "V2", "");
  table.MergeRow("Benz", "EN", "", "V3", "");
  table.MergeRow("Fiat", "DE", "", "V4", "");
  TaskQueue source;
  // The queue is empty, but the fill also checks every row that has an offer; MergeRow alone
  // leaves them unchecked.
  table.FillFromServerList(source);
  // The status is matched without regard to case: "INSTALLED" here still counts as the "Installed"
  // passed below.
  table.SetStatus(2, "INSTALLED");
  table.SetStatus(99, "ignored");
  table.SetChecked(3, false);
  TaskQueue pending;
  pending.Push(TaskItem{"stale", "V0", "EN", "", 5});
  // Row 0 has no offer, row 2 is installed and row 3 is unchecked, which leaves row 1. The stale
  // item is discarded before the rows are queued.
  EXPECT_EQ(table.QueueCheckedRows(pending, "Installed"), 1);
  TaskItem item;
  ASSERT_TRUE(pending.Take(item));
  EXPECT_EQ(item.name, "audi");
  EXPECT_EQ(item.version, "V2");
  EXPECT_EQ(item.language, "EN");
  EXPECT_EQ(item.row, 1);
  EXPECT_TRUE(pending.IsEmpty());
}

// An offer that is not newer than what is installed is shown with its
// version but never ticked by the list, and a tick needs consent.
TEST(SoftwareTable, OlderAndEqualOffersNeedConsent) {
  struct Case {
    const char* name;
    const char* installed;
    const char* offered;
    bool interrupted;
    bool ticked;
    bool consent;
    bool older;
  };
  const Case cases[] = {
      {"Newer", "V02.10", "V02.20", false, true, false, false},
      {"Equal", "V02.10", "V02.10", false, false, true, false},
      {"Older", "V02.10", "V01.00", false, false, true, true},
      // A cut update: the installed word says nothing of the version.
      {"Interrupted", "interrupted", "V01.00", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool device : {true, false}) {
      SoftwareTable table;
      table.ShowDevice({Vehicle("audi", {{"EN", device ? "V1.00" : c.installed}})}, "EN",
                       device ? c.installed : "V1.00", device && c.interrupted);
      if (!device && c.interrupted) continue;
      TaskQueue pending;
      pending.Push(TaskItem{device ? "ZuvuvoDora" : "Audi", c.offered, "EN", "", -1});
      table.FillFromServerList(pending);
      const size_t r = device ? 0 : 1;
      const SoftwareRow& row = table.rows()[r];
      EXPECT_EQ(row.available, c.offered);
      EXPECT_EQ(row.checked, c.ticked);
      EXPECT_FALSE(row.dimmed);
      EXPECT_EQ(row.NeedsConsent(), c.consent);
      EXPECT_EQ(row.OffersOlder(), c.older);
      if (!c.consent) continue;
      // A click or a plain tick does not take it; a consented one does.
      EXPECT_FALSE(table.ToggleChecked(r));
      EXPECT_FALSE(table.SetChecked(r, true));
      EXPECT_FALSE(table.rows()[r].checked);
      TaskQueue queue;
      EXPECT_EQ(table.QueueCheckedRows(queue, "Installed"), 0);
      EXPECT_TRUE(table.SetChecked(r, true, true));
      EXPECT_EQ(table.QueueCheckedRows(queue, "Installed"), 1);
      EXPECT_TRUE(table.ToggleChecked(r));
      EXPECT_FALSE(table.rows()[r].checked);
    }
  }
}

TEST(SoftwareTable, RetryKeepsItemsAndRowsInStep) {
  SoftwareTable table;
  table.MergeRow("Audi", "EN", "V1", "", "");
  TaskQueue failed, pending;
  failed.Push(TaskItem{"zuvuvodora", "V3", "EN", "zuvuvodora_V3_EN.Zip", 0});
  failed.Push(TaskItem{"fiat", "V2", "EN", "fiat_V2_EN.Zip", 7});
  failed.Push(TaskItem{"benz", "V1", "DE", "benz_V1_DE.Zip", 3});
  pending.Push(TaskItem{"stale", "V0", "EN", "", 5});
  // The retry replaces the whole table, so the installed audi row goes, and the old row numbers 0,
  // 7 and 3 become 0, 1 and 2.
  EXPECT_EQ(table.MergeRetry(failed, pending), 3);
  EXPECT_TRUE(failed.IsEmpty());
  ASSERT_EQ(table.size(), 3u);
  TaskItem item;
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(pending.Take(item));
    EXPECT_EQ(item.row, k);
    const SoftwareRow& row = table.rows()[k];
    EXPECT_EQ(row.name, item.name);
    EXPECT_EQ(row.available, item.version);
    EXPECT_EQ(row.language, item.language);
    EXPECT_TRUE(row.installed.empty());
  }
  EXPECT_TRUE(pending.IsEmpty());
}

}  // namespace
}  // namespace zantor

namespace zantor {
namespace {

// The list merge gives the table that merging its items one by one gives.
TEST(SoftwareTable, ServerListMergeMatchesMergingRowByRow) {
  const std::vector<std::string> names = {"audi",       "Audi", "BENZ",  "citroen",
                                          "ZuvuvoDora", "fiat", "Ärger", "zz"};
  const std::vector<std::string> languages = {"EN", "DE", "CN"};
  const std::vector<std::string> versions = {"V1.00", "V1.10", "V2.00", ""};
  std::mt19937 random(7);
  auto pick = [&random](const std::vector<std::string>& from) {
    return from[random() % from.size()];
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<VehicleInfo> vehicles;
    for (int v = static_cast<int>(random() % 5); v > 0; --v) {
      vehicles.push_back(Vehicle(AsciiLower(pick(names)), {{pick(languages), pick(versions)}}));
    }
    SoftwareTable bulk;
    if (round % 3 == 0) {
      bulk.FillFromInventory(vehicles);  // no device row
    } else {
      bulk.ShowDevice(vehicles, pick(languages), "V1.00");
    }
    SoftwareTable single = bulk;
    TaskQueue pending;
    for (int i = static_cast<int>(random() % 12); i > 0; --i) {
      TaskItem item;
      item.name = pick(names);
      item.version = pick(versions);
      item.language = pick(languages);
      pending.Push(item);
      single.MergeRow(item.name, item.language, "", item.version, "");
    }
    bulk.FillFromServerList(pending);
    ASSERT_EQ(bulk.size(), single.size()) << "round " << round;
    for (size_t r = 0; r < bulk.size(); ++r) {
      const SoftwareRow& got = bulk.rows()[r];
      const SoftwareRow& want = single.rows()[r];
      EXPECT_EQ(got.name + "/" + got.language + "/" + got.installed + "/" + got.available,
                want.name + "/" + want.language + "/" + want.installed + "/" + want.available)
          << "round " << round << " row " << r;
      EXPECT_EQ(got.checked, !want.available.empty() && !want.NeedsConsent());
    }
  }
}

}  // namespace
}  // namespace zantor
