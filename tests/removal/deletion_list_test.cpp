/*
 * Tests three free functions with hand-made input and no real device: one turns vehicles into
 * deletion rows, one turns ticked rows into queued tasks, and one picks the medium to show. The
 * queue tests begin with an item already in the queue, so they also prove that old items do not
 * survive a new call.
 */
#include "removal/deletion_list.h"

#include <gtest/gtest.h>

namespace zantor {
namespace {

VehicleInfo Vehicle(std::string name, std::map<std::string, std::vector<std::string>> versions) {
  VehicleInfo vehicle;
  vehicle.name = std::move(name);
  vehicle.versions = std::move(versions);
  return vehicle;
}

// Takes until Take returns false, so the items keep the order in which the queue hands them out,
// and the queue is used up afterwards.
std::vector<TaskItem> Drain(TaskQueue& queue) {
  std::vector<TaskItem> items;
  TaskItem item;
  while (queue.Take(item)) items.push_back(item);
  return items;
}

TEST(BuildDeletionRowsTest, OneUntickedRowPerVehicleVersionAndLanguageInInventoryOrder) {
  const std::vector<VehicleInfo> vehicles = {
      Vehicle("benz", {{"V10.20", {"EN", "DE"}}, {"V09.00", {"EN"}}}),
      Vehicle("", {{"V01.00", {"EN"}}}),  // no name: no rows
      Vehicle("audi", {{"V02.00", {"FR", "FR"}}}),
      Vehicle("bmw", {}),
  };
  // Versions sit in a std::map, so V09.00 comes before V10.20 although it is written second above.
  // Languages keep their list order, EN before DE, and a repeated FR gives two rows.
  const std::vector<DeletionRow> expected = {
      {"benz", "V09.00", "EN", false}, {"benz", "V10.20", "EN", false},
      {"benz", "V10.20", "DE", false}, {"audi", "V02.00", "FR", false},
      {"audi", "V02.00", "FR", false},
  };
  EXPECT_EQ(BuildDeletionRows(vehicles), expected);
  EXPECT_TRUE(BuildDeletionRows({}).empty());
}

TEST(QueueCheckedRowsTest, QueuesTickedRowsWithTheirIndexSkippingWhatIsNeverDeleted) {
  const std::vector<DeletionRow> rows = {
      {"benz", "V10.20", "EN", true},           {"benz", "V10.20", "DE", false},
      {"tarnisdisplay", "V03.00", "EN", true},  // display program, as the inventory spells it
      {"TARNISDISPLAY", "V03.00", "DE", true},  {"audi", "", "EN", true},  // no version
      {"tarnisdisplayx", "V01.00", "CN", true}, {"audi", "V02.00", "FR", true},
  };
  TaskQueue queue;
  queue.Push(TaskItem{"stale", "V1", "EN", "", 9});  // left from an earlier question

  // Of the seven rows, row 1 is unticked, rows 2 and 3 are the display program in two spellings,
  // and row 4 has no version, which leaves 0, 5 and 6.
  EXPECT_EQ(QueueCheckedRows(rows, queue), 3);
  const std::vector<TaskItem> items = Drain(queue);
  // Must stop the test on a wrong count, because the loop below indexes the three-element want
  // array by items.size().
  ASSERT_EQ(items.size(), 3u);
  struct Want {
    const char* name;
    const char* version;
    const char* language;
    int row;
  } want[] = {{"benz", "V10.20", "EN", 0},
              {"tarnisdisplayx", "V01.00", "CN", 5},
              {"audi", "V02.00", "FR", 6}};
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].name, want[i].name);
    EXPECT_EQ(items[i].version, want[i].version);
    EXPECT_EQ(items[i].language, want[i].language);
    EXPECT_EQ(items[i].row, want[i].row);
    EXPECT_TRUE(items[i].packageFile.empty());
  }
}

TEST(QueueCheckedRowsTest, NothingDeletableTickedLeavesTheQueueEmpty) {
  struct Case {
    const char* label;
    std::vector<DeletionRow> rows;
  } cases[] = {
      {"no rows", {}},
      {"nothing ticked", {{"benz", "V10.20", "EN", false}}},
      {"only version-less", {{"benz", "", "EN", true}}},
      {"only display program", {{"TarnisDisplay", "V03.00", "EN", true}}},
  };
  for (const Case& c : cases) {
    TaskQueue queue;
    // Without this item the emptiness check would also pass for a call that returns 0 without
    // clearing the queue.
    queue.Push(TaskItem{"stale", "V1", "EN", "", 0});
    EXPECT_EQ(QueueCheckedRows(c.rows, queue), 0) << c.label;
    EXPECT_TRUE(queue.IsEmpty()) << c.label;
  }
}

TEST(ChooseSerialTest, KeepsTheShownMediumElseTakesTheFirst) {
  const std::vector<DeviceInfo> media = {
      {"/media/a/", "ZT0123456789"}, {"/media/b/", "ZT01"}, {"/media/c/", "zt02"}};
  // The serial must match as a whole and in its letter case: ZT01 is a prefix of ZT0123456789, and
  // zt02 is not ZT02, so both cases fall back to index 0.
  struct Case {
    const char* label;
    std::vector<DeviceInfo> devices;
    std::string shown;
    int index;
    std::string serial;
  } cases[] = {
      {"no media", {}, "ZT01", -1, ""},
      {"nothing shown yet", media, "", 0, "ZT0123456789"},
      {"shown medium still there", media, "ZT01", 1, "ZT01"},
      {"prefix of another serial is not it", {media[0], media[2]}, "ZT01", 0, "ZT0123456789"},
      {"other letter case is another medium", media, "ZT02", 0, "ZT0123456789"},
      {"shown medium gone", {media[2]}, "ZT01", 0, "zt02"},
  };
  for (const Case& c : cases) {
    const SerialChoice choice = ChooseSerial(c.devices, c.shown);
    EXPECT_EQ(choice.index, c.index) << c.label;
    EXPECT_EQ(choice.serial, c.serial) << c.label;
  }
}

}  // namespace
}  // namespace zantor
