// Ejecting through a UDisks2 stand-in on a private bus: which calls go out,
// in which order, and what each answer of the service becomes.
#include "platform/udisks_eject.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "platform/glib_loader.h"
#include "support/temp_dir.h"
#include "support/udisks_stand_in.h"

namespace zantor::test {
namespace {

using Calls = std::vector<std::string>;

// The names passed to Fail pair an interface with a method: Unmount belongs to the file system
// object, PowerOff to the drive object.
constexpr char kFilesystem[] = "org.freedesktop.UDisks2.Filesystem";
constexpr char kDrive[] = "org.freedesktop.UDisks2.Drive";
// Used for both calls with different results: as the answer to Unmount it ends in kRefused, as the
// answer to PowerOff it still ends in kUnmounted, because the file system is already released by
// then.
constexpr char kNotAuthorized[] = "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain";

class UDisksEjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp also keeps the test body from running, so no test works
    // with a half-started service.
    if (!UDisksStandIn::Installed()) GTEST_SKIP() << "python3-dbusmock is not installed";
    std::string error;
    ASSERT_TRUE(bus.Start(&error)) << error;
    ASSERT_TRUE(udisks.Start(bus, &error)) << error;
    card = cards.path() / "ZANTOR CARD";
    other = cards.path() / "OTHER";
    // The folders must really exist: the flush works on the path itself, and a missing one would
    // end in kFlushFailed before the service is asked.
    std::filesystem::create_directories(card);
    std::filesystem::create_directories(other);
  }

  // Ejects `mountPoint`, noting each step as it starts and the calls the
  // service had seen when the lookup began (that is, right after the flush).
  EjectResult Eject(const std::filesystem::path& mountPoint) {
    EjectOptions options;
    options.busAddress = bus.address();
    options.callTimeoutMs = 10000;
    // The machine's own devices never count: the test builds what it needs.
    options.sysfsRoot = cards.path() / "sys";
    options.onStep = [this](EjectStep step) {
      steps.push_back(step);
      if (step == EjectStep::kFindCard) callsAfterFlush = udisks.Calls();
    };
    return EjectMedium(mountPoint, options);
  }

  TempDir cards;
  std::filesystem::path card;
  std::filesystem::path other;
  PrivateBus bus;
  UDisksStandIn udisks;
  // Grows over all Eject calls of one test and is not cleared between them.
  std::vector<EjectStep> steps;
  // Also empty when the lookup never began, so it proves the order only together with a check that
  // steps contains kFindCard.
  Calls callsAfterFlush;
};

TEST_F(UDisksEjectTest, FlushesThenUnmountsThenPowersOffTheCardsDrive) {
  // A second mounted drive, added first, shows that the lookup goes by mount point: taking the
  // first file system found would unmount sdc1 instead of sdb1.
  const std::string otherDrive = udisks.AddDrive("stick", {});
  const std::string otherBlock = udisks.AddFileSystem("sdc1", otherDrive, other);
  // The drive offers both ways out, yet the expected calls hold PowerOff and no Eject: powering
  // off is preferred, and one of the two is enough.
  const std::string drive = udisks.AddDrive("reader", {.canPowerOff = true, .ejectable = true});
  const std::string block = udisks.AddFileSystem("sdb1", drive, card);

  // The media list names it with a trailing slash.
  const EjectResult result = Eject(card.string() + "/");

  EXPECT_EQ(result.outcome, EjectOutcome::kEjected) << result.detail;
  EXPECT_TRUE(result.removable());
  EXPECT_EQ(result.device, "/dev/sdb1");
  EXPECT_EQ(steps, (std::vector<EjectStep>{EjectStep::kFlush, EjectStep::kFindCard,
                                           EjectStep::kUnmount, EjectStep::kPowerOff}));
  EXPECT_EQ(callsAfterFlush, Calls{});
  EXPECT_EQ(udisks.Calls(), (Calls{"GetManagedObjects", "Unmount", "PowerOff"}));
  EXPECT_EQ(udisks.CallCount(block, "Unmount"), 1u);
  EXPECT_EQ(udisks.CallCount(drive, "PowerOff"), 1u);
  EXPECT_EQ(udisks.CallCount(otherBlock, "Unmount"), 0u);
  EXPECT_EQ(udisks.CallCount(otherDrive, "PowerOff"), 0u);
}

// One kind of drive and what ejecting has to make of it. The calls are compared as a whole list,
// so an extra call or a changed order fails as well.
struct DriveCase {
  const char* name;
  DriveTraits traits;
  bool hasDrive;
  const char* powerOffError;  // the D-Bus error PowerOff answers, or null
  EjectOutcome outcome;
  Calls calls;
};

class UDisksDriveTest : public UDisksEjectTest, public ::testing::WithParamInterface<DriveCase> {};

// Powered off when it can be, else ejected; a card that stays powered is
// still unmounted, and so safe to take out.
TEST_P(UDisksDriveTest, EndsWithWhatTheDriveCanDo) {
  const DriveCase& c = GetParam();
  // UDisks2 names the object path "/" as the drive of a block device that has none, so the code
  // must not call PowerOff or Eject on it.
  const std::string drive = c.hasDrive ? udisks.AddDrive("reader", c.traits) : "/";
  udisks.AddFileSystem("mmcblk0p1", drive, card);
  // Only PowerOff is made to fail; the Unmount before it still succeeds, which is why the result
  // stays removable.
  if (c.powerOffError) udisks.Fail(drive, kDrive, "PowerOff", c.powerOffError, "Not authorized");

  const EjectResult result = Eject(card);

  EXPECT_EQ(result.outcome, c.outcome) << result.detail;
  EXPECT_TRUE(result.removable());
  EXPECT_EQ(udisks.Calls(), c.calls);
  // Unmounted but still powered is a lesser success, so the result must carry a text that explains
  // it.
  if (c.outcome == EjectOutcome::kUnmounted) {
    EXPECT_NE(result.detail, "");
  }
  if (c.powerOffError) {
    EXPECT_EQ(result.errorName, c.powerOffError);
  }
}

// The braces after the name are canPowerOff and ejectable. With {false, true} the third call is
// Eject; with {false, false} the list ends after Unmount. PowerOffRefused uses {true, false}, so
// no Eject is expected after the refusal. The names become part of the test names, so they must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Drives, UDisksDriveTest,
                         ::testing::Values(DriveCase{"PowerOffFirst",
                                                     {true, true},
                                                     true,
                                                     nullptr,
                                                     EjectOutcome::kEjected,
                                                     {"GetManagedObjects", "Unmount", "PowerOff"}},
                                           DriveCase{"EjectWithoutPowerOff",
                                                     {false, true},
                                                     true,
                                                     nullptr,
                                                     EjectOutcome::kEjected,
                                                     {"GetManagedObjects", "Unmount", "Eject"}},
                                           DriveCase{"Neither",
                                                     {false, false},
                                                     true,
                                                     nullptr,
                                                     EjectOutcome::kUnmounted,
                                                     {"GetManagedObjects", "Unmount"}},
                                           DriveCase{"NoDrive",
                                                     {},
                                                     false,
                                                     nullptr,
                                                     EjectOutcome::kUnmounted,
                                                     {"GetManagedObjects", "Unmount"}},
                                           DriveCase{"PowerOffRefused",
                                                     {true, false},
                                                     true,
                                                     kNotAuthorized,
                                                     EjectOutcome::kUnmounted,
                                                     {"GetManagedObjects", "Unmount", "PowerOff"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A block device in the test's sysfs, below the USB device `usb` (a folder
// name such as "1-2"), as the kernel links it from class/block.
void AddSysfsBlock(const std::filesystem::path& sys, const std::string& usb, const std::string& lun,
                   const std::string& disk, const std::string& partition) {
  namespace fs = std::filesystem;
  const fs::path device = sys / "devices" / "usb1" / usb;
  WriteFile(device / "busnum", "1\n");
  WriteFile(device / "devnum", "7\n");
  const fs::path block =
      device / (usb + ":1.0") / "host6" / "target6:0:0" / lun / "block" / disk / partition;
  fs::create_directories(block);
  fs::create_directories(sys / "class" / "block");
  fs::create_symlink(block, sys / "class" / "block" / partition);
}

struct ReaderCase {
  const char* name;
  // Adds the card's drive and file system (mmcblk0p1 / sdb1 at `card`) and
  // whatever else the reader holds.
  void (*setUp)(UDisksStandIn& udisks, const std::filesystem::path& card,
                const std::filesystem::path& other, const std::filesystem::path& sys);
  bool poweredOff;
};

class UDisksReaderTest : public UDisksEjectTest,
                         public ::testing::WithParamInterface<ReaderCase> {};

// The reader goes off only when the card was the last one in it; otherwise
// the card is unmounted and the other slots keep their cards.
TEST_P(UDisksReaderTest, PowersOffOnlyWhenNoOtherCardIsIn) {
  const ReaderCase& c = GetParam();
  c.setUp(udisks, card, other, cards.path() / "sys");

  const EjectResult result = Eject(card);

  EXPECT_TRUE(result.removable()) << result.detail;
  EXPECT_EQ(udisks.CallCount("/org/freedesktop/UDisks2/drives/reader", "PowerOff"),
            c.poweredOff ? 1u : 0u);
  EXPECT_EQ(udisks.CallCount("/org/freedesktop/UDisks2/drives/slot2", "PowerOff"), 0u);
  if (c.poweredOff) {
    EXPECT_EQ(result.outcome, EjectOutcome::kEjected);
    EXPECT_FALSE(result.readerStaysOn);
    EXPECT_EQ(udisks.Calls(), (Calls{"GetManagedObjects", "Unmount", "PowerOff"}));
  } else {
    EXPECT_EQ(result.outcome, EjectOutcome::kUnmounted);
    EXPECT_TRUE(result.readerStaysOn);
    EXPECT_EQ(udisks.Calls(), (Calls{"GetManagedObjects", "Unmount"}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, UDisksReaderTest,
    ::testing::Values(
        ReaderCase{"SingleSlotReader",
                   [](UDisksStandIn& u, const auto& card, const auto& other, const auto&) {
                     u.AddFileSystem("sdb1", u.AddDrive("reader", {.siblingId = "r1"}), card);
                     // A stick in another port is no part of the reader.
                     u.AddFileSystem("sdc1", u.AddDrive("stick", {.siblingId = "s1"}), other);
                   },
                   true},
        ReaderCase{"TwoCardsOnOneDrive",
                   [](UDisksStandIn& u, const auto& card, const auto& other, const auto&) {
                     const std::string drive = u.AddDrive("reader", {});
                     u.AddFileSystem("sdb1", drive, card);
                     u.AddFileSystem("sdb2", drive, other);
                   },
                   false},
        ReaderCase{"SiblingDriveWithAMountedCard",
                   [](UDisksStandIn& u, const auto& card, const auto& other, const auto&) {
                     u.AddFileSystem("sdb1", u.AddDrive("reader", {.siblingId = "r1"}), card);
                     u.AddFileSystem("sdc1", u.AddDrive("slot2", {.siblingId = "r1"}), other);
                   },
                   false},
        ReaderCase{"SiblingDriveWithACardNotMounted",
                   [](UDisksStandIn& u, const auto& card, const auto&, const auto&) {
                     u.AddFileSystem("sdb1", u.AddDrive("reader", {.siblingId = "r1"}), card);
                     u.AddDrive("slot2", {.siblingId = "r1", .mediaAvailable = true});
                   },
                   false},
        ReaderCase{"EmptySiblingSlots",
                   [](UDisksStandIn& u, const auto& card, const auto&, const auto&) {
                     u.AddFileSystem("sdb1", u.AddDrive("reader", {.siblingId = "r1"}), card);
                     u.AddDrive("slot2", {.siblingId = "r1", .mediaAvailable = false});
                     u.AddDrive("slot3", {.siblingId = "r1", .mediaAvailable = false});
                   },
                   true},
        ReaderCase{"SameParentUsbDeviceWithoutSiblingId",
                   [](UDisksStandIn& u, const auto& card, const auto& other, const auto& sys) {
                     AddSysfsBlock(sys, "1-2", "6:0:0:0", "sdb", "sdb1");
                     AddSysfsBlock(sys, "1-2", "6:0:0:1", "sdc", "sdc1");
                     u.AddFileSystem("sdb1", u.AddDrive("reader", {}), card);
                     u.AddFileSystem("sdc1", u.AddDrive("slot2", {}), other);
                   },
                   false},
        ReaderCase{"AnotherUsbReaderWithoutSiblingId",
                   [](UDisksStandIn& u, const auto& card, const auto& other, const auto& sys) {
                     AddSysfsBlock(sys, "1-2", "6:0:0:0", "sdb", "sdb1");
                     AddSysfsBlock(sys, "1-3", "7:0:0:0", "sdc", "sdc1");
                     u.AddFileSystem("sdb1", u.AddDrive("reader", {}), card);
                     u.AddFileSystem("sdc1", u.AddDrive("slot2", {}), other);
                   },
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnmountCase {
  const char* name;
  const char* error;
  const char* message;
  EjectOutcome outcome;
  Calls calls;
};

class UDisksUnmountTest : public UDisksEjectTest,
                          public ::testing::WithParamInterface<UnmountCase> {};

// A refusal stops before the drive is touched and carries the service's words.
TEST_P(UDisksUnmountTest, RefusalIsReportedWithTheServicesMessage) {
  const UnmountCase& c = GetParam();
  // The AlreadyUnmounted row expects a PowerOff call, so this relies on default traits describing
  // a drive that can be powered off.
  const std::string drive = udisks.AddDrive("reader", {});
  const std::string block = udisks.AddFileSystem("sdb1", drive, card);
  udisks.Fail(block, kFilesystem, "Unmount", c.error, c.message);

  const EjectResult result = Eject(card);

  EXPECT_EQ(result.outcome, c.outcome);
  EXPECT_EQ(udisks.Calls(), c.calls);
  // NotMounted is the exception among the rows: the goal of Unmount is already reached, so the run
  // goes on and its error is not expected in the result.
  if (c.outcome != EjectOutcome::kEjected) {
    EXPECT_FALSE(result.removable());
    EXPECT_EQ(result.errorName, c.error);
    EXPECT_EQ(result.detail, c.message);
    // The device was found before Unmount was tried, so a refusal can still name it.
    EXPECT_EQ(result.device, "/dev/sdb1");
  }
}

// DeviceBusy gets an outcome of its own, kBusy, while a missing permission and a general failure
// both become kRefused. In these three rows the call list stops at Unmount, so a drive still in
// use is never powered off.
INSTANTIATE_TEST_SUITE_P(
    Answers, UDisksUnmountTest,
    ::testing::Values(UnmountCase{"NotAuthorised",
                                  kNotAuthorized,
                                  "Not authorized to perform operation",
                                  EjectOutcome::kRefused,
                                  {"GetManagedObjects", "Unmount"}},
                      UnmountCase{"Busy",
                                  "org.freedesktop.UDisks2.Error.DeviceBusy",
                                  "Error unmounting /dev/sdb1: target is busy",
                                  EjectOutcome::kBusy,
                                  {"GetManagedObjects", "Unmount"}},
                      UnmountCase{"OtherFailure",
                                  "org.freedesktop.UDisks2.Error.Failed",
                                  "Input/output error",
                                  EjectOutcome::kRefused,
                                  {"GetManagedObjects", "Unmount"}},
                      // Someone unmounted it meanwhile: nothing stops the power-off.
                      UnmountCase{"AlreadyUnmounted",
                                  "org.freedesktop.UDisks2.Error.NotMounted",
                                  "Device /dev/sdb1 is not mounted",
                                  EjectOutcome::kEjected,
                                  {"GetManagedObjects", "Unmount", "PowerOff"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UDisksEjectTest, AFolderUDisksDoesNotMountIsAnUnknownCard) {
  udisks.AddFileSystem("sdb1", udisks.AddDrive("reader", {}), other);
  // A folder inside a mounted card is no card of its own either.
  for (const std::filesystem::path& folder : {card, other / "Velmora"}) {
    // The first folder exists from SetUp, for which this call does nothing; the second is created
    // inside the mounted one.
    std::filesystem::create_directories(folder);
    const EjectResult result = Eject(folder);
    EXPECT_EQ(result.outcome, EjectOutcome::kUnknownCard) << folder;
    EXPECT_FALSE(result.removable());
    EXPECT_NE(result.detail.find(folder.string()), std::string::npos) << result.detail;
  }
  // One lookup for each of the two folders and no Unmount: the file system mounted on the other
  // folder is left alone, even when the path lies inside it.
  EXPECT_EQ(udisks.Calls(), (Calls{"GetManagedObjects", "GetManagedObjects"}));
}

TEST_F(UDisksEjectTest, NoUDisksOnTheBusOrNoBusAtAll) {
  // The bus itself keeps running, so its daemon answers that nobody owns the UDisks2 name. The
  // second half covers the other case, a socket that does not exist.
  udisks.Stop();
  const EjectResult silent = Eject(card);
  EXPECT_EQ(silent.outcome, EjectOutcome::kNoUDisks);
  EXPECT_EQ(silent.errorName, "org.freedesktop.DBus.Error.ServiceUnknown");
  EXPECT_NE(silent.detail, "");

  EjectOptions options;
  options.busAddress = "unix:path=" + (cards.path() / "no-bus").string();
  // Called directly because the Eject helper always fills in the address of the running bus.
  const EjectResult noBus = EjectMedium(card, options);
  EXPECT_EQ(noBus.outcome, EjectOutcome::kNoUDisks);
  EXPECT_NE(noBus.detail, "");
}

TEST_F(UDisksEjectTest, AFailedFlushStopsBeforeAskingUDisks) {
  udisks.AddFileSystem("sdb1", udisks.AddDrive("reader", {}), card);
  // The folder was never created, so the flush fails with the system's text for a missing path,
  // and neither kFindCard nor a call may follow.
  const EjectResult result = Eject(cards.path() / "pulled");
  EXPECT_EQ(result.outcome, EjectOutcome::kFlushFailed);
  EXPECT_EQ(result.detail, "No such file or directory");
  EXPECT_EQ(steps, std::vector<EjectStep>{EjectStep::kFlush});
  EXPECT_EQ(udisks.Calls(), Calls{});
}

// Without GIO nothing reaches UDisks2: the card is still flushed, and the
// user hears that UDisks2 does not answer, and why.
TEST_F(UDisksEjectTest, WithoutGioTheCardIsFlushedAndUDisksNotAsked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  udisks.AddFileSystem("sdb1", udisks.AddDrive("reader", {.canPowerOff = true}), card);
  const auto ejectWithoutGio = [this] {
    UseGlibLibraryNames("libgio-absent.so.0", "libsecret-absent.so.0");
    const EjectResult result = Eject(card);
    // The detail must name the library that could not be loaded. The kFindCard step is still
    // reported, although no call goes out for it.
    const bool asExpected =
        result.outcome == EjectOutcome::kNoUDisks && !result.removable() &&
        result.detail.find("libgio-absent.so.0") != std::string::npos &&
        steps == std::vector<EjectStep>{EjectStep::kFlush, EjectStep::kFindCard} &&
        udisks.Calls().empty();
    // A failed death test shows the child's stderr, which makes this line the explanation when the
    // exit code is 1.
    std::fprintf(stderr, "outcome %s, detail \"%s\", %zu steps, %zu calls\n",
                 EjectOutcomeName(result.outcome), result.detail.c_str(), steps.size(),
                 udisks.Calls().size());
    return asExpected ? 0 : 1;
  };
  // Failed expectations inside the child would not count in the parent, so the verdict travels as
  // the exit code.
  EXPECT_EXIT(::_exit(ejectWithoutGio()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zantor::test
