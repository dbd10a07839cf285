#include "removal/delete_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/global_data.h"
#include "core/medium_journal.h"
#include "core/message_target.h"
#include "core/messages.h"
#include "support/delete_event_code.h"
#include "support/exfat_medium.h"
#include "support/medium.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::CodeOf;
using test::Medium;
using test::TempDir;
using test::WriteFile;

// Begins with a space because it is appended directly to the item: "benz_V10.20_EN" becomes
// "benz_V10.20_EN removed".
constexpr const char* kDone = " removed";

// Any other string id yields "?", so asking for the wrong one shows up in the compared status
// texts.
std::string LoadTestString(unsigned id) { return id == kDeleteItemDoneString ? kDone : "?"; }

TaskItem Item(const std::string& name, const std::string& version, const std::string& language) {
  TaskItem item;
  item.name = name;
  item.version = version;
  item.language = language;
  return item;
}

// Records every event (as its code); can hold the worker inside one delivery
// until released, so a test knows exactly where the worker stands.
class HoldingTarget : public DeleteEventSink {
 public:
  void HoldOn(int64_t code) {
    std::lock_guard lock(mutex_);
    holdCode_ = code;
  }
  void Deliver(DeleteEvent event) override {
    const int64_t wParam = CodeOf(event.kind);
    std::unique_lock lock(mutex_);
    messages_.push_back({WM_DELETE_STATUS, wParam, 0});
    events_.push_back(std::move(event));
    cv_.notify_all();
    if (holdCode_ && *holdCode_ == wParam) {
      holdCode_.reset();
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !held_; });
    }
  }
  // Waits until the worker sits in the held post.
  bool WaitHeld() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    cv_.notify_all();
  }
  // The codes posted until the run's last message (FINISHED or FAULT).
  std::vector<int64_t> WaitForEnd() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(20), [this] {
      for (size_t i = ended_; i < messages_.size(); ++i) {
        if (messages_[i].wParam == DELETE_FINISHED || messages_[i].wParam == DELETE_FAULT) {
          return true;
        }
      }
      return false;
    });
    std::vector<int64_t> codes;
    while (ended_ < messages_.size()) {
      const PostedMessage& m = messages_[ended_++];
      EXPECT_EQ(m.message, WM_DELETE_STATUS);
      EXPECT_EQ(m.lParam, 0);
      codes.push_back(m.wParam);
      if (m.wParam == DELETE_FINISHED || m.wParam == DELETE_FAULT) break;
    }
    return codes;
  }
  // The last event delivered.
  DeleteEvent Last() {
    std::lock_guard lock(mutex_);
    return events_.empty() ? DeleteEvent{} : events_.back();
  }

 private:
  std::vector<DeleteEvent> events_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<PostedMessage> messages_;
  size_t ended_ = 0;
  std::optional<int64_t> holdCode_;
  bool held_ = false;
};

// A bare braced list cannot be an argument of EXPECT_EQ; this turns it into a vector that can be
// compared and printed.
std::vector<int64_t> Codes(std::initializer_list<int64_t> codes) { return codes; }

class DeleteWorkerTest : public ::testing::Test {
 protected:
  DeleteWorkerTest() : medium_(dir_.path() / "card"), runner_(target_, LoadTestString) {
    runner_.SetVehiclesPath(DeletionRunner::VehiclesPathFor(medium_.rootString()));
  }

  fs::path Version(const std::string& vehicle, const std::string& version) {
    return medium_.VersionFolder(vehicle, version);
  }
  void Touch(const fs::path& path) { WriteFile(path, "x"); }

  // Adds the items behind whatever is still queued, so Run({}) works off what an earlier run left
  // over.
  std::vector<int64_t> Run(std::initializer_list<TaskItem> items) {
    for (const TaskItem& item : items) runner_.deleteQueue.Push(item);
    EXPECT_TRUE(runner_.StartDeleteWorker());
    std::vector<int64_t> codes = target_.WaitForEnd();
    // The slot is "none" before the last message.
    EXPECT_FALSE(runner_.IsRunning());
    return codes;
  }

  // runner_ comes last and is therefore destroyed first: its destructor waits for the worker,
  // which may still post to target_ and delete below dir_.
  TempDir dir_;
  Medium medium_;
  HoldingTarget target_;
  DeletionRunner runner_;
};

// The language plus one of .DAT, .CAB or .INI must occur past the first character, in any letter
// case. In "BENZEN.DAT" the text "EN.DAT" begins at index 4, so the file goes; in "EN.DAT" it
// begins at 0, so the file stays. It need not end the name: "XEN.DATA" goes too. "EN.DATXEN.DAT"
// stays because its leftmost match is at 0, while in "EN.DATXEN.CAB" the search for "EN.CAB" first
// matches at 7.
TEST(DeletionPatternTest, SubstringAfterTheFirstCharacter) {
  struct Case {
    const char* name;
    const char* language;
    bool removed;
  } cases[] = {
      {"BENZEN.DAT", "EN", true},     {"CFG_EN.INI", "EN", true},  {"XEN.DATA", "EN", true},
      {"EN.DAT", "EN", false},        {"BENZ.DAT", "EN", false},   {"EN.INI.BAK", "EN", false},
      {"MAP_EN.DAT", "EN", true},     {"map_en.dat", "EN", true},  {"XEN.CAB", "EN", true},
      {"cfg_de.ini", "EN", false},    {"cfg_en.ini", "DE", false}, {"diag.bin", "EN", false},
      {"EN.DATXEN.DAT", "EN", false},  // only the leftmost occurrence counts
      {"EN.DATXEN.CAB", "EN", true},   // ... but the next kind is tested on its own
      {"X.EN.INI", "EN", true},       {"ÄEN.INI", "EN", true},     {"Cfg_En.Ini", "EN", true},
      {"a.ini", "A", false},          {"ba.ini", "A", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeletionRunner::IsLanguageFile(c.name, c.language), c.removed)
        << c.name << " for " << c.language;
  }
}

TEST_F(DeleteWorkerTest, RemovesOnlyTheQueuedLanguagesOfThatVersion) {
  medium_.AddVehicle("Benz", "V10.20", {"en", "de", "fr", "cn"});
  medium_.AddVehicle("Benz", "V10.10", {"en"});
  const fs::path v = Version("Benz", "V10.20");
  for (const char* name : {"BENZEN.DAT", "BENZDE.CAB", "BENZFR.DAT", "BENZCN.DAT"}) Touch(v / name);

  // The items say "benz" while the folder is "Benz": names are matched without regard to case.
  EXPECT_EQ(Run({Item("benz", "V10.20", "EN"), Item("benz", "V10.20", "DE"),
                 Item("benz", "V10.20", "FR")}),
            Codes({DELETE_STARTED, DELETE_ITEM_DONE, DELETE_ITEM_DONE, DELETE_ITEM_DONE,
                   DELETE_FINISHED}));

  for (const char* gone :
       {"cfg_en.ini", "cfg_de.ini", "cfg_fr.ini", "BENZEN.DAT", "BENZDE.CAB", "BENZFR.DAT"}) {
    EXPECT_FALSE(fs::exists(v / gone)) << gone;
  }
  // Chinese was not queued, diag.bin belongs to no language, and V10.10 is another version, so the
  // files of all three have to survive.
  EXPECT_TRUE(fs::exists(v / "cfg_cn.ini"));
  EXPECT_TRUE(fs::exists(v / "BENZCN.DAT"));
  EXPECT_TRUE(fs::exists(v / "diag.bin"));
  EXPECT_TRUE(fs::exists(Version("Benz", "V10.10") / "cfg_en.ini"));
  EXPECT_TRUE(runner_.deleteQueue.IsEmpty());
  // StatusText holds just the latest finished item, FinishedItems the whole run in queue order.
  EXPECT_EQ(runner_.StatusText(), std::string("benz_V10.20_FR") + kDone);
  EXPECT_EQ(runner_.FinishedItems(),
            (std::vector<std::string>{std::string("benz_V10.20_EN") + kDone,
                                      std::string("benz_V10.20_DE") + kDone,
                                      std::string("benz_V10.20_FR") + kDone}));
}

TEST_F(DeleteWorkerTest, WhichFilesOfTheFolderGo) {
  medium_.AddVehicle("Benz", "V10.20", {"cn"});
  const fs::path v = Version("Benz", "V10.20");
  // ".HIDDEN_EN.DAT" contains "EN.DAT" past its first character and is still expected to stay, so
  // a leading dot exempts a file whatever the rest of its name says.
  for (const char* name : {"EN.DAT", "MAP_EN.DAT", "map_en.dat", "XEN.CAB", "EN.INI.BAK",
                           "BENZ.DAT", ".HIDDEN_EN.DAT"}) {
    Touch(v / name);
  }
  // Read-only files go as well.
  Touch(v / "BENZEN.INI");
  // On POSIX systems removing a file needs write permission on its folder, not on the file, so
  // mode 0444 must not stop the worker.
  ASSERT_EQ(chmod((v / "BENZEN.INI").c_str(), 0444), 0);
  // Sub-folders and what is in them stay, even when their names match.
  Touch(v / "SUB_EN.DAT" / "X_EN.DAT");
  // Would match if the worker went down into sub-folders; it looks at the version folder's own
  // files only.
  Touch(v / "maps" / "MAP_EN.DAT");

  EXPECT_EQ(Run({Item("benz", "V10.20", "EN")}),
            Codes({DELETE_STARTED, DELETE_ITEM_DONE, DELETE_FINISHED}));

  for (const char* gone : {"MAP_EN.DAT", "map_en.dat", "XEN.CAB", "BENZEN.INI"}) {
    EXPECT_FALSE(fs::exists(v / gone)) << gone;
  }
  for (const char* kept : {"EN.DAT", "EN.INI.BAK", "BENZ.DAT", ".HIDDEN_EN.DAT", "diag.bin",
                           "cfg_cn.ini", "SUB_EN.DAT/X_EN.DAT", "maps/MAP_EN.DAT"}) {
    EXPECT_TRUE(fs::exists(v / kept)) << kept;
  }
}

TEST_F(DeleteWorkerTest, TheLastLanguageTakesTheVersionAndAVehicleWithoutVersions) {
  medium_.AddVehicle("Audi", "V1.00", {"en", "de"});
  medium_.AddVehicle("Audi", "V2.00", {"en"});
  Touch(Version("Audi", "V1.00") / "maps" / "deep" / "MAP.DAT");
  EXPECT_EQ(Run({Item("audi", "V1.00", "EN")}),
            Codes({DELETE_STARTED, DELETE_ITEM_DONE, DELETE_FINISHED}));
  EXPECT_TRUE(fs::exists(Version("Audi", "V1.00") / "cfg_de.ini"));
  EXPECT_EQ(Run({Item("audi", "V1.00", "DE")}),
            Codes({DELETE_STARTED, DELETE_ITEM_DONE, DELETE_FINISHED}));
  EXPECT_FALSE(fs::exists(Version("Audi", "V1.00")));
  EXPECT_TRUE(fs::exists(Version("Audi", "V2.00") / "cfg_en.ini"));
  // The same item twice: the second finds its version gone with the first.
  EXPECT_EQ(Run({Item("audi", "V2.00", "EN"), Item("audi", "V2.00", "EN")}),
            Codes({DELETE_STARTED, DELETE_ITEM_DONE, DELETE_ITEM_DONE, DELETE_FINISHED}));
  EXPECT_FALSE(fs::exists(medium_.VehicleFolder("Audi")));
  EXPECT_TRUE(fs::is_directory(medium_.VelmoraFolder() / "Vehicles"));
}

// A cut install may leave any part of its folders: each goes with its
// journal entry, and an unrelated vehicle stays.
TEST_F(DeleteWorkerTest, AnInterruptedVersionGoesWithWhateverOfItsFoldersTheCutLeft) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& vehicle)> leave;  // what the cut left below Vehicles/Benz
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}},
      {"the vehicle folder alone", [](const fs::path& v) { fs::create_directories(v); }},
      {"a version folder before the icon",
       [](const fs::path& v) { WriteFile(v / "V10.00/data1.bin", "d"); }},
      {"the icon and a part of the files",
       [](const fs::path& v) {
         WriteFile(v / "ICON.BMP", "i");
         WriteFile(v / "V10.00/diag.bin", "d");
         WriteFile(v / "V10.00/.uzcopy-1-1-0.tmp", "partial");
       }},
  };
  medium_.AddVehicle("Audi", "V2.00", {"de"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path vehicle = medium_.VelmoraFolder() / "Vehicles/Benz";
    fs::create_directories(medium_.VelmoraFolder() / "Vehicles");
    c.leave(vehicle);
    ASSERT_TRUE(AddJournalEntry(medium_.root(), {"benz", "V10.00", "EN", "2027-01-01T00:00:00Z"}));
    EXPECT_EQ(Run({Item("benz", "V10.00", "EN")}),
              Codes({DELETE_STARTED, DELETE_ITEM_DONE, DELETE_FINISHED}));
    EXPECT_FALSE(fs::exists(vehicle));
    EXPECT_TRUE(ReadJournal(medium_.root()).entries.empty());
    EXPECT_TRUE(fs::exists(Version("Audi", "V2.00") / "cfg_de.ini"));
  }
}

TEST(DeleteWorkerCaseTest, FindsFoldersInAnyLetterCase) {
  TempDir dir;
  test::MediumNames names;
  names.velmora = "VELMORA";
  names.vehicles = "vehicles";
  Medium medium(dir.path() / "card", names);
  medium.AddVehicle("BeNz", "v10.20", {"EN", "de"});
  HoldingTarget target;
  DeletionRunner runner(target, LoadTestString);
  runner.SetVehiclesPath(DeletionRunner::VehiclesPathFor(medium.rootString()));
  // The path carries the spelling found on the medium and ends in a slash.
  EXPECT_EQ(runner.VehiclesPath(), (medium.root() / "VELMORA/vehicles/").string());

  runner.deleteQueue.Push(Item("benz", "V10.20", "EN"));
  ASSERT_TRUE(runner.StartDeleteWorker());
  EXPECT_EQ(target.WaitForEnd(), Codes({DELETE_STARTED, DELETE_ITEM_DONE, DELETE_FINISHED}));
  const fs::path v = medium.VersionFolder("BeNz", "v10.20");
  EXPECT_FALSE(fs::exists(v / "cfg_EN.ini"));
  EXPECT_TRUE(fs::exists(v / "cfg_de.ini"));
  // The text repeats the item as queued, "benz_V10.20_EN", not the folder names "BeNz" and
  // "v10.20".
  EXPECT_EQ(runner.StatusText(), std::string("benz_V10.20_EN") + kDone);
}

// The first item is done, the second names a version that does not exist, and the fault ends the
// run before the third is touched.
TEST_F(DeleteWorkerTest, MissingFolderEndsTheRunWithAFault) {
  medium_.AddVehicle("Benz", "V10.20", {"en", "de"});
  medium_.AddVehicle("Bmw", "V2.00", {"en"});
  const fs::path v = Version("Benz", "V10.20");

  EXPECT_EQ(
      Run({Item("benz", "V10.20", "EN"), Item("benz", "V99.99", "EN"), Item("bmw", "V2.00", "EN")}),
      Codes({DELETE_STARTED, DELETE_ITEM_DONE, DELETE_FAULT}));
  EXPECT_FALSE(fs::exists(v / "cfg_en.ini"));
  EXPECT_TRUE(fs::exists(Version("Bmw", "V2.00") / "cfg_en.ini"));
  // The item after the failing one stays queued.
  ASSERT_EQ(runner_.deleteQueue.Size(), 1u);
  TaskItem left;
  // Had the failing item stayed in the queue, two items would be left; it was taken out before its
  // folder was looked up.
  ASSERT_TRUE(runner_.deleteQueue.Take(left));
  EXPECT_EQ(left.name, "bmw");
  EXPECT_EQ(runner_.FinishedItems().size(), 1u);
}

TEST_F(DeleteWorkerTest, BoundToAnotherCardRemovesNothing) {
  medium_.AddVehicle("Benz", "V10.20", {"en", "de"});
  const std::optional<dev_t> device = DeletionRunner::DeviceOf(medium_.rootString());
  ASSERT_TRUE(device);
  // The card the items were chosen on had another device id at this root.
  runner_.BindToCard(medium_.rootString(), *device + 1);
  EXPECT_EQ(Run({Item("benz", "V10.20", "EN"), Item("benz", "V10.20", "DE")}),
            Codes({DELETE_STARTED, DELETE_FAULT}));
  EXPECT_TRUE(fs::exists(Version("Benz", "V10.20") / "cfg_en.ini"));
  EXPECT_TRUE(fs::exists(Version("Benz", "V10.20") / "cfg_de.ini"));
  const std::vector<DeleteOutcome> outcomes = runner_.Outcomes();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].failure, DeleteFailure::kCardChanged);
  // The run's end carries the same account, cause and all.
  const DeleteEvent end = target_.Last();
  EXPECT_EQ(end.kind, DeleteEvent::Kind::kFault);
  ASSERT_EQ(end.outcomes.size(), 1u);
  EXPECT_EQ(end.outcomes[0].failure, DeleteFailure::kCardChanged);
  EXPECT_EQ(end.outcomes[0].item.name, "benz");
  EXPECT_EQ(end.outcomes[0].item.language, "EN");

  // Bound to the card that is there: it goes, and the outcome says so.
  runner_.deleteQueue.Clear();
  runner_.BindToCard(medium_.rootString(), *device);
  EXPECT_EQ(Run({Item("benz", "V10.20", "EN")}),
            Codes({DELETE_STARTED, DELETE_ITEM_DONE, DELETE_FINISHED}));
  ASSERT_EQ(runner_.Outcomes().size(), 1u);
  EXPECT_TRUE(runner_.Outcomes()[0].deleted());
}

TEST_F(DeleteWorkerTest, FolderThatCannotBeListedIsAFault) {
  medium_.AddVehicle("Benz", "V10.20", {"en"});
  // A file where the version folder should be.
  Touch(medium_.VehicleFolder("Benz") / "V11.00");
  EXPECT_EQ(Run({Item("benz", "V11.00", "EN")}), Codes({DELETE_STARTED, DELETE_FAULT}));
}

TEST_F(DeleteWorkerTest, FolderWithoutReadPermissionIsAFault) {
  if (geteuid() == 0) GTEST_SKIP() << "root lists any folder";
  medium_.AddVehicle("Benz", "V10.20", {"en"});
  const fs::path v = Version("Benz", "V10.20");
  // Mode 0 takes away the right to list the folder. Root ignores these bits, hence the skip above.
  ASSERT_EQ(chmod(v.c_str(), 0), 0);
  EXPECT_EQ(Run({Item("benz", "V10.20", "EN")}), Codes({DELETE_STARTED, DELETE_FAULT}));
  // Restored before the check, since files in a folder without search permission cannot be looked
  // up, and so that the temporary folder can be cleared.
  chmod(v.c_str(), 0755);
  EXPECT_TRUE(fs::exists(v / "cfg_en.ini"));
}

TEST_F(DeleteWorkerTest, ItemsNamingOtherFoldersAreRefused) {
  // Matching files one and two levels above the Vehicles folder, and in the
  // vehicle folder itself: none of them may go.
  medium_.AddVehicle("Benz", "V10.20", {"de"});
  Touch(medium_.VelmoraFolder() / "Vehicles2" / "V1" / "X_EN.DAT");
  Touch(medium_.VelmoraFolder() / "Vehicles2" / "X_EN.DAT");
  Touch(medium_.VelmoraFolder() / "X_EN.DAT");
  Touch(medium_.VehicleFolder("Benz") / "X_EN.DAT");
  Touch(medium_.root() / "X_EN.DAT");
  // Joined to the Vehicles folder as plain text, these would reach real matches: ".." and
  // "Vehicles2" lead to its sibling, "benz" and "." to the vehicle folder, "benz" and "../../.."
  // to the card's root. An empty language would reduce the pattern to the bare extension, and
  // ".INI" matches cfg_de.ini.
  const TaskItem bad[] = {
      Item("..", "Vehicles2", "EN"),  Item("../Vehicles2", "V1", "EN"), Item("benz", ".", "EN"),
      Item("benz", "..", "EN"),       Item("..", "..", "EN"),           Item("", "V10.20", "DE"),
      Item("benz", "", "DE"),         Item("benz/V10.20", "x", "DE"),   Item("benz", "V10.20", ""),
      Item("benz", "../../..", "EN"),
  };
  // Each item gets its own run, because a fault ends the run and would leave the following ones
  // untested.
  for (const TaskItem& item : bad) {
    EXPECT_EQ(Run({item}), Codes({DELETE_STARTED, DELETE_FAULT}))
        << item.name << "/" << item.version << "/" << item.language;
  }
  EXPECT_TRUE(fs::exists(medium_.VelmoraFolder() / "Vehicles2" / "V1" / "X_EN.DAT"));
  EXPECT_TRUE(fs::exists(medium_.VelmoraFolder() / "Vehicles2" / "X_EN.DAT"));
  EXPECT_TRUE(fs::exists(medium_.VelmoraFolder() / "X_EN.DAT"));
  EXPECT_TRUE(fs::exists(medium_.VehicleFolder("Benz") / "X_EN.DAT"));
  EXPECT_TRUE(fs::exists(medium_.root() / "X_EN.DAT"));
  EXPECT_TRUE(fs::exists(Version("Benz", "V10.20") / "cfg_de.ini"));

  // Without a Vehicles folder set, nothing is resolved against the working folder.
  runner_.SetVehiclesPath("");
  // The same item would be valid with a path set, so the fault comes from the empty path alone.
  EXPECT_EQ(Run({Item("benz", "V10.20", "DE")}), Codes({DELETE_STARTED, DELETE_FAULT}));
  EXPECT_TRUE(fs::exists(Version("Benz", "V10.20") / "cfg_de.ini"));
}

TEST_F(DeleteWorkerTest, SecondIdenticalItemStillReportsDone) {
  medium_.AddVehicle("Benz", "V10.20", {"en"});
  // The second item finds its folder but no matching file. Having nothing to remove still counts
  // as done; a missing folder would be a fault.
  EXPECT_EQ(Run({Item("benz", "V10.20", "EN"), Item("benz", "V10.20", "EN")}),
            Codes({DELETE_STARTED, DELETE_ITEM_DONE, DELETE_ITEM_DONE, DELETE_FINISHED}));
  EXPECT_FALSE(fs::exists(Version("Benz", "V10.20") / "cfg_en.ini"));
}

TEST_F(DeleteWorkerTest, EmptyQueueStartsAndFinishes) {
  // Even without items the start and end messages both come, so a listener can rely on the pair.
  EXPECT_EQ(Run({}), Codes({DELETE_STARTED, DELETE_FINISHED}));
}

TEST_F(DeleteWorkerTest, StopBetweenItemsLetsTheCurrentItemFinish) {
  medium_.AddVehicle("Benz", "V10.20", {"en", "de"});
  const fs::path v = Version("Benz", "V10.20");
  // DELETE_ITEM_DONE is posted after the item's files are gone, so the worker is held between the
  // first and the second item.
  target_.HoldOn(DELETE_ITEM_DONE);
  runner_.deleteQueue.Push(Item("benz", "V10.20", "EN"));
  runner_.deleteQueue.Push(Item("benz", "V10.20", "DE"));
  ASSERT_TRUE(runner_.StartDeleteWorker());
  ASSERT_TRUE(target_.WaitHeld());
  runner_.RequestStop();
  // A stop is only a request: the run counts as running until the worker itself ends it.
  EXPECT_TRUE(runner_.IsRunning());
  target_.Release();

  // A requested stop ends in DELETE_FINISHED, not in a fault, and the item not begun stays queued.
  EXPECT_EQ(target_.WaitForEnd(), Codes({DELETE_STARTED, DELETE_ITEM_DONE, DELETE_FINISHED}));
  EXPECT_FALSE(fs::exists(v / "cfg_en.ini"));
  EXPECT_TRUE(fs::exists(v / "cfg_de.ini"));
  EXPECT_EQ(runner_.deleteQueue.Size(), 1u);

  // The stop was used up: the next run goes through.
  EXPECT_EQ(Run({}), Codes({DELETE_STARTED, DELETE_ITEM_DONE, DELETE_FINISHED}));
  EXPECT_FALSE(fs::exists(v / "cfg_de.ini"));
}

TEST_F(DeleteWorkerTest, StopBeforeTheFirstItemRemovesNothing) {
  medium_.AddVehicle("Benz", "V10.20", {"en"});
  // The worker posts DELETE_STARTED before it takes an item, so a stop made during this hold comes
  // before any deletion.
  target_.HoldOn(DELETE_STARTED);
  runner_.deleteQueue.Push(Item("benz", "V10.20", "EN"));
  ASSERT_TRUE(runner_.StartDeleteWorker());
  ASSERT_TRUE(target_.WaitHeld());
  runner_.RequestStop();
  target_.Release();
  EXPECT_EQ(target_.WaitForEnd(), Codes({DELETE_STARTED, DELETE_FINISHED}));
  EXPECT_TRUE(fs::exists(Version("Benz", "V10.20") / "cfg_en.ini"));
}

TEST_F(DeleteWorkerTest, StopAskedWhileIdleDoesNotStopTheNextRun) {
  medium_.AddVehicle("Benz", "V10.20", {"en"});
  // No worker is there to use up this request, and the next start must not inherit it.
  runner_.RequestStop();
  EXPECT_EQ(Run({Item("benz", "V10.20", "EN")}),
            Codes({DELETE_STARTED, DELETE_ITEM_DONE, DELETE_FINISHED}));
}

TEST_F(DeleteWorkerTest, StartWhileRunningHandsTheNewItemsToTheWorker) {
  medium_.AddVehicle("Benz", "V10.20", {"en", "de"});
  const fs::path v = Version("Benz", "V10.20");
  target_.HoldOn(DELETE_ITEM_DONE);
  runner_.deleteQueue.Push(Item("benz", "V10.20", "EN"));
  ASSERT_TRUE(runner_.StartDeleteWorker());
  ASSERT_TRUE(target_.WaitHeld());
  runner_.deleteQueue.Push(Item("benz", "V10.20", "DE"));
  // Reports success although a worker already runs. The single DELETE_STARTED below shows that no
  // second run is begun; the held worker takes the new item from the shared queue.
  EXPECT_TRUE(runner_.StartDeleteWorker());
  target_.Release();
  EXPECT_EQ(target_.WaitForEnd(),
            Codes({DELETE_STARTED, DELETE_ITEM_DONE, DELETE_ITEM_DONE, DELETE_FINISHED}));
  EXPECT_FALSE(fs::exists(v / "cfg_de.ini"));
}

TEST_F(DeleteWorkerTest, StartAfterAStopRequestWithdrawsIt) {
  // The selected medium changed during a run (stop asked), then the user
  // deleted on the new medium before the old worker ended: the new items are
  // removed, not left queued behind a DELETE_FINISHED.
  medium_.AddVehicle("Benz", "V10.20", {"en"});
  Medium other(dir_.path() / "other");
  other.AddVehicle("Audi", "V3.00", {"en"});
  target_.HoldOn(DELETE_ITEM_DONE);
  runner_.deleteQueue.Push(Item("benz", "V10.20", "EN"));
  runner_.deleteQueue.Push(Item("benz", "V10.20", "EN"));
  ASSERT_TRUE(runner_.StartDeleteWorker());
  ASSERT_TRUE(target_.WaitHeld());
  runner_.RequestStop();
  // Drops the second Benz item, which the held worker has not taken yet; otherwise it would be
  // looked up on the other medium.
  runner_.deleteQueue.Clear();
  runner_.deleteQueue.Push(Item("audi", "V3.00", "EN"));
  // The path is changed in the middle of a run, and the worker must use the new one for its next
  // item.
  runner_.SetVehiclesPath(DeletionRunner::VehiclesPathFor(other.rootString()));
  EXPECT_TRUE(runner_.StartDeleteWorker());
  target_.Release();
  // The two DELETE_ITEM_DONE are the Benz item finished before the hold and the Audi item added
  // after it, both within one run.
  EXPECT_EQ(target_.WaitForEnd(),
            Codes({DELETE_STARTED, DELETE_ITEM_DONE, DELETE_ITEM_DONE, DELETE_FINISHED}));
  EXPECT_FALSE(fs::exists(other.VersionFolder("Audi", "V3.00") / "cfg_en.ini"));
  EXPECT_TRUE(runner_.deleteQueue.IsEmpty());
  EXPECT_EQ(runner_.StatusText(), std::string("audi_V3.00_EN") + kDone);
}

TEST_F(DeleteWorkerTest, StatusTextReadWhileTheWorkerWrites) {
  std::vector<TaskItem> items;
  for (int i = 0; i < 40; ++i) {
    const std::string version = "V" + std::to_string(i);
    medium_.AddVehicle("Benz", version, {"en"});
    runner_.deleteQueue.Push(Item("benz", version, "EN"));
  }
  std::atomic<bool> done{false};
  std::thread painter([&] {
    // Reads as fast as it can, to meet the worker in the middle of an update.
    while (!done) {
      const std::string text = runner_.StatusText();
      // Never a half-written text.
      if (!text.empty()) {
        // A result of 0 from rfind with start position 0 means that the text begins with "benz_V";
        // together with the suffix check this covers both ends of the text.
        EXPECT_EQ(text.rfind("benz_V", 0), 0u);
        EXPECT_EQ(text.substr(text.size() - std::string(kDone).size()), kDone);
      }
    }
  });
  ASSERT_TRUE(runner_.StartDeleteWorker());
  const std::vector<int64_t> codes = target_.WaitForEnd();
  // Must be set before the join, as the painter loops until it sees it.
  done = true;
  painter.join();
  // 40 items plus DELETE_STARTED and DELETE_FINISHED make 42.
  EXPECT_EQ(codes.size(), 42u);
  EXPECT_EQ(codes.back(), DELETE_FINISHED);
  EXPECT_EQ(runner_.FinishedItems().size(), 40u);
}

TEST(DeleteWorkerLifetimeTest, DestroyingTheRunnerStopsAndWaitsForTheWorker) {
  TempDir dir;
  Medium medium(dir.path() / "card");
  for (int i = 0; i < 50; ++i) medium.AddVehicle("Benz", "V" + std::to_string(i), {"en"});
  HoldingTarget target;
  {
    DeletionRunner runner(target, LoadTestString);
    runner.SetVehiclesPath(DeletionRunner::VehiclesPathFor(medium.rootString()));
    for (int i = 0; i < 50; ++i)
      runner.deleteQueue.Push(Item("benz", "V" + std::to_string(i), "EN"));
    ASSERT_TRUE(runner.StartDeleteWorker());
  }
  // The worker ended before the runner went; its last event is there.
  const std::vector<int64_t> codes = target.WaitForEnd();
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes.front(), DELETE_STARTED);
  EXPECT_EQ(codes.back(), DELETE_FINISHED);
}

TEST(DeleteWorkerLifetimeTest, CGlobalDataSuppliesTheStatusSuffix) {
  TempDir dir;
  Medium medium(dir.path() / "card");
  medium.AddVehicle("Benz", "V10.20", {"en"});
  Services services;
  services.listMediaRoots = [] { return std::vector<std::string>{}; };
  services.isLanguageInstalled = [](uint16_t) { return true; };
  services.programFolder = dir.str();
  services.accountFolder = dir.str();
  CGlobalData data(services);  // no language module: string 219 is empty
  HoldingTarget target;
  DeletionRunner runner(target, data);
  runner.SetVehiclesPath(DeletionRunner::VehiclesPathFor(medium.rootString()));
  runner.deleteQueue.Push(Item("benz", "V10.20", "EN"));
  ASSERT_TRUE(runner.StartDeleteWorker());
  const std::vector<int64_t> codes = target.WaitForEnd();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), DELETE_FINISHED);
  EXPECT_EQ(runner.StatusText(), "benz_V10.20_EN");
}

TEST(DeleteWorkerExfatTest, RemovesFromARealExfatMedium) {
  test::ExfatMedium card;
  // Such a medium cannot be set up on every machine; the test is then skipped with the reason.
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  test::MediumNames names;
  names.vehicles = "VEHICLES";
  Medium medium(card.mountPoint(), names);
  medium.AddVehicle("Benz", "V10.20", {"en", "de"});
  const fs::path v = medium.VersionFolder("Benz", "V10.20");
  WriteFile(v / "map_en.dat", "x");
  WriteFile(v / "EN.DAT", "x");
  WriteFile(v / "BenzEn.Cab", "x");
  WriteFile(v / "sub" / "X_EN.DAT", "x");
  // exFAT keeps the read-only attribute; the owner write bit may or may not map
  // onto it, so a failed chmod is allowed here.
  chmod((v / "BenzEn.Cab").c_str(), 0444);

  HoldingTarget target;
  DeletionRunner runner(target, LoadTestString);
  runner.SetVehiclesPath(DeletionRunner::VehiclesPathFor(medium.rootString()));
  EXPECT_EQ(runner.VehiclesPath(), card.root() + "Velmora/VEHICLES/");
  runner.deleteQueue.Push(Item("benz", "v10.20", "EN"));
  // This version does not exist, so the run ends in a fault after the first item has been removed.
  runner.deleteQueue.Push(Item("benz", "V10.30", "EN"));
  ASSERT_TRUE(runner.StartDeleteWorker());
  EXPECT_EQ(target.WaitForEnd(), Codes({DELETE_STARTED, DELETE_ITEM_DONE, DELETE_FAULT}));
  // What the medium's own listing holds, as the device would see it.
  std::set<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(v)) {
    left.insert(entry.path().filename().string());
  }
  // map_en.dat, BenzEn.Cab and cfg_en.ini are gone. EN.DAT stays because its match begins at the
  // first character, and sub because it is a folder.
  EXPECT_EQ(left, (std::set<std::string>{"EN.DAT", "cfg_de.ini", "diag.bin", "sub"}));
  EXPECT_TRUE(fs::exists(v / "sub" / "X_EN.DAT"));
  // The fault of the second item does not replace the text of the last one that was done.
  EXPECT_EQ(runner.StatusText(), std::string("benz_v10.20_EN") + kDone);
}

}  // namespace
}  // namespace zantor
