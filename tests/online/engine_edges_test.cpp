// The engine against a server that answers wrongly: replies that are no
// package, slow and oversized replies, a full DownLoad folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine_fixture.h"
#include "online/softinfo_parser.h"
#include "online/update_engine.h"
#include "support/file_bytes.h"
#include "support/tmpfs_mount.h"

namespace zantor::test {
namespace {

// Drives a whole UpdateEngine against a local test server started with chosen faults, and checks
// how each run ends. A download test starts the server, logs in and fetches the list, then queues
// its items and waits for WM_NET_DOWNLOADS_DONE before reading the queues, the failure text and
// the DownLoad folder. A login test stops at the status message that ends the login run. The
// Recorder receives the engine's messages, so waiting on it is what orders the checks after the
// engine's work.
const char* const kAudiFile = "audi_V1.10_EN.Zip";

// Shared by the tests below. DownloadAudi expects an engine that has already logged in and fetched
// the list with the same recorder.
class EngineEdgesTest : public EngineFixture {
 protected:
  // Downloads audi V1.10 (row 1) alone, until DOWNLOADS_DONE.
  void DownloadAudi(UpdateEngine& engine, Recorder& recorder) {
    // Leaves audi as the single item, whatever was queued before, so the queue sizes checked
    // afterwards are exact.
    engine.pendingQueue.Clear();
    // The last field is the row; DownloadFailureOf(1) and the item status messages refer to the
    // item by it.
    engine.pendingQueue.Push(TaskItem{"audi", "V1.10", "EN", "", 1});
    ASSERT_TRUE(engine.StartDownloads(recorder.target));
    ASSERT_TRUE(recorder.WaitForMessage(WM_NET_DOWNLOADS_DONE, 60000));
  }

  std::filesystem::path Downloads() const { return program / "DownLoad"; }
};

// What the DownLoad folder holds before a download of audi that the server
// answers with something other than the package.
struct ReplyCase {
  const char* title;
  // Arguments for the test server, as pairs of "--fault" and a fault name; several pairs can be
  // combined.
  std::vector<std::string> faults;
  bool seedPart;     // a partial package from an earlier run
  bool seedEarlier;  // a complete download of an earlier run
  // A part of the text expected from DownloadFailureOf(1), not the whole of it.
  const char* message;
};

// GoogleTest finds this through the argument's namespace and prints the title for a failing case
// instead of the raw bytes of the struct.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.title; }

// The fixture comes from EngineEdgesTest; WithParamInterface adds GetParam(), which TEST_P needs.
class DownloadReplies : public EngineEdgesTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(DownloadReplies, FailTheAttemptNamingTheCauseAndTouchNothing) {
  const ReplyCase& c = GetParam();
  const std::string package = ReadBytes(MakePackage(packages, "Audi", "V1.10", "EN", 100'000));
  MakePackage(packages, "Benz", "V2.00", "EN");
  std::filesystem::create_directories(Downloads());
  const std::string partBytes = package.substr(0, 30'000);
  const std::string earlierBytes = "QK an earlier download, whole as far as anyone knows";
  const auto part = Downloads() / (std::string(kAudiFile) + ".part");
  const auto earlier = Downloads() / kAudiFile;
  if (c.seedPart) WriteFile(part, partBytes);
  if (c.seedEarlier) WriteFile(earlier, earlierBytes);
  StartServer(c.faults);
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(LoginAndList(engine, recorder));
  DownloadAudi(engine, recorder);

  EXPECT_EQ(engine.failedQueue.Size(), 1u);
  EXPECT_TRUE(engine.downloadedQueue.IsEmpty());
  EXPECT_NE(recorder.DownloadFailureOf(1).find(c.message), std::string::npos)
      << recorder.DownloadFailureOf(1);
  if (c.seedPart) {
    EXPECT_TRUE(ReadBytes(part) == partBytes) << "the partial package changed";
  } else {
    EXPECT_FALSE(std::filesystem::exists(part));
  }
  if (c.seedEarlier) {
    EXPECT_EQ(ReadBytes(earlier), earlierBytes);
  } else {
    EXPECT_FALSE(std::filesystem::exists(earlier));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Server, DownloadReplies,
    ::testing::Values(
        ReplyCase{"NotFoundEmpty",
                  {"--fault", "download-status=404", "--fault", "empty-body"},
                  false,
                  true,
                  "the server 127.0.0.1:"},
        ReplyCase{"NotFoundEmptyOverAPart",
                  {"--fault", "download-status=404", "--fault", "empty-body"},
                  true,
                  true,
                  "answered 404 Not Found"},
        ReplyCase{"UnavailableHtmlOverAPart",
                  {"--fault", "download-status=503"},
                  true,
                  false,
                  "answered 503 Service Unavailable"},
        ReplyCase{"ServerErrorWithABody",
                  {"--fault", "download-status=500"},
                  true,
                  true,
                  "answered 500 Internal Server Error"},
        ReplyCase{"OkHtml", {"--fault", "html-download"}, true, true, "not a package"},
        ReplyCase{"OkShorterThanTheHeader",
                  {"--fault", "tiny-download"},
                  true,
                  true,
                  "not a package (10 bytes)"},
        ReplyCase{"AnotherPackage",
                  {"--fault", "wrong-package"},
                  false,
                  true,
                  "the server sent another package: asked for audi V1.10 (EN), got Benz V2.00"},
        ReplyCase{"HugeLength",
                  {"--fault", "huge-length"},
                  false,
                  false,
                  "the package is 1000000000000000 bytes, more than the download cap of "}),
    [](const auto& info) { return info.param.title; });

// The exact list of status messages is the point here: one start and one failure for row 1. A
// retry that announced itself again would add entries and fail the comparison.
TEST_F(EngineEdgesTest, HugeLengthIsRefusedBeforeAnyAttemptWritesAByte) {
  MakePackage(packages, "Audi", "V1.10", "EN");
  StartServer({"--fault", "huge-length"});
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(LoginAndList(engine, recorder));
  DownloadAudi(engine, recorder);
  // Given up at the first attempt: more attempts cannot make room.
  EXPECT_EQ(
      recorder.Of(WM_NET_ITEM_STATUS),
      (std::vector<std::pair<int64_t, int64_t>>{{ITEM_DOWNLOADING, 1}, {ITEM_DOWNLOAD_FAILED, 1}}));
  // SoftInfo.txt is there from fetching the list. Any other name, even an empty .part file, means
  // something was created before the size was refused.
  for (const auto& entry : std::filesystem::directory_iterator(Downloads())) {
    EXPECT_EQ(entry.path().filename(), "SoftInfo.txt");
  }
}

// A package larger than the cap is refused at its reply's headers: no byte of
// it is kept, an earlier part of it goes, and no attempt is repeated.
TEST_F(EngineEdgesTest, PackageLargerThanTheCapIsRefusedNamingBothFigures) {
  const std::string package = ReadBytes(MakePackage(packages, "Audi", "V1.10", "EN", 300'000));
  for (const bool earlierPart : {false, true}) {
    SCOPED_TRACE(earlierPart ? "over a part of an earlier run" : "fresh");
    const auto part = Downloads() / (std::string(kAudiFile) + ".part");
    if (earlierPart) {
      std::filesystem::create_directories(Downloads());
      WriteFile(part, package.substr(0, 50'000));
    }
    StartServer();
    EngineSettings settings = Settings();
    settings.downloadCap = package.size() - 1;
    Recorder recorder;
    UpdateEngine engine(settings);
    ASSERT_TRUE(LoginAndList(engine, recorder));
    DownloadAudi(engine, recorder);
    EXPECT_EQ(recorder.Of(WM_NET_ITEM_STATUS),
              (std::vector<std::pair<int64_t, int64_t>>{{ITEM_DOWNLOADING, 1},
                                                        {ITEM_DOWNLOAD_FAILED, 1}}));
    const std::string why = recorder.DownloadFailureOf(1);
    EXPECT_NE(why.find("the package is " + std::to_string(package.size()) +
                       " bytes, more than the download cap of " +
                       std::to_string(package.size() - 1) + " bytes"),
              std::string::npos)
        << why;
    EXPECT_FALSE(std::filesystem::exists(part));
    EXPECT_FALSE(std::filesystem::exists(Downloads() / kAudiFile));
    EXPECT_EQ(engine.failedQueue.Size(), 1u);
  }
}

TEST_F(EngineEdgesTest, PackageLargerThanTheFreeSpaceIsRefusedNamingBothFigures) {
  TmpfsMount folder(1 << 20);
  if (!folder.ok()) GTEST_SKIP() << folder.skipReason();
  MakePackage(packages, "Audi", "V1.10", "EN", 2'000'000);
  StartServer();
  EngineSettings settings = Settings();
  settings.baseFolder = folder.root();
  Recorder recorder;
  UpdateEngine engine(settings);
  ASSERT_TRUE(LoginAndList(engine, recorder));
  DownloadAudi(engine, recorder);
  const std::string why = recorder.DownloadFailureOf(1);
  EXPECT_NE(why.find("not enough free space in " + folder.root() + "DownLoad/"), std::string::npos)
      << why;
  EXPECT_NE(why.find("the package needs 2"), std::string::npos) << why;
  EXPECT_NE(why.find(" bytes are free"), std::string::npos) << why;
  EXPECT_FALSE(
      std::filesystem::exists(folder.path() / "DownLoad" / (std::string(kAudiFile) + ".part")));
  EXPECT_EQ(engine.failedQueue.Size(), 1u);
}

TEST_F(EngineEdgesTest, NamesTheSystemCannotUseAreGivenUpWithTheirReason) {
  StartServer();
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(LoginAndList(engine, recorder));
  engine.pendingQueue.Clear();
  engine.pendingQueue.Push(TaskItem{std::string(260, 'a'), "V1.00", "EN", "", 1});
  engine.pendingQueue.Push(TaskItem{std::string("a\0b", 3), "V1.00", "EN", "", 2});
  ASSERT_TRUE(engine.StartDownloads(recorder.target));
  ASSERT_TRUE(recorder.WaitForMessage(WM_NET_DOWNLOADS_DONE));
  EXPECT_NE(recorder.DownloadFailureOf(1).find("longer than a file name can be"), std::string::npos)
      << recorder.DownloadFailureOf(1);
  EXPECT_NE(recorder.DownloadFailureOf(2).find("NUL"), std::string::npos)
      << recorder.DownloadFailureOf(2);
  EXPECT_EQ(engine.failedQueue.Size(), 2u);
}

// What a login run ends with against a server that misbehaves.
struct LoginCase {
  const char* title;
  std::vector<std::string> faults;
  // The status code the run must end with, as carried by WM_NET_LOGIN_STATUS.
  int32_t code;
  const char* message;  // in LoginFailure(); empty: none
  // The exchange deadline: short, so the stall cases end soon; longer where
  // the test server first makes megabytes of reply (slow under sanitizers).
  int deadlineMs = 1500;
};

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.title; }

class LoginReplies : public EngineEdgesTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginReplies, EndWithTheirCause) {
  const LoginCase& c = GetParam();
  MakePackage(packages, "Audi", "V1.10", "EN");
  StartServer(c.faults);
  EngineSettings settings = Settings();
  settings.exchangeDeadline = std::chrono::milliseconds(c.deadlineMs);
  Recorder recorder;
  UpdateEngine engine(settings);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine.StartLogin(Login(), recorder.target));
  ASSERT_TRUE(recorder.WaitFor(WM_NET_LOGIN_STATUS, c.code, 20000));
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(c.deadlineMs) + std::chrono::milliseconds(8500));
  if (*c.message == '\0') {
    EXPECT_EQ(recorder.LoginFailure(), "");
  } else {
    EXPECT_NE(recorder.LoginFailure().find(c.message), std::string::npos) << recorder.LoginFailure();
  }
  if (*c.message != '\0') {
    // Only the server's own answer is a refusal of the account.
    EXPECT_NE(recorder.Of(WM_NET_LOGIN_STATUS).back().second, LOGIN_REFUSED);
  }
  // Never more of a list on disk than the bound.
  const auto list = program / "DownLoad" / "SoftInfo.txt";
  if (std::filesystem::exists(list)) {
    EXPECT_LE(std::filesystem::file_size(list), kSoftInfoMaxBytes);
  }
}

// "within 1.5 s" comes from the default deadlineMs of 1500, so changing that default means
// changing these texts. ListOverItsBound pads by 5242880 bytes, 5 MiB, and matches just the
// leading 524 of the reported length. The trickled login must still reach NET_LIST_READY, which
// shows that the login is judged before its reply is complete.
INSTANTIATE_TEST_SUITE_P(
    Server, LoginReplies,
    ::testing::Values(LoginCase{"LoginStatusIsNoRefusal",
                                {"--fault", "login-status=503"},
                                NET_LOGIN_FAILED,
                                "answered 503 Service Unavailable"},
                      LoginCase{"ListStatus",
                                {"--fault", "list-status=500"},
                                NET_LIST_SEND_FAILED,
                                "answered 500 Internal Server Error"},
                      // The verdict is in the first two bytes; the tail is not waited for.
                      LoginCase{"TrickledLoginDecidedFromItsStart",
                                {"--fault", "trickle-login=400"},
                                NET_LIST_READY,
                                ""},
                      LoginCase{"SlowLoginEndsAtTheDeadline",
                                {"--fault", "slow-login=8000"},
                                NET_LOGIN_FAILED,
                                "within 1.5 s"},
                      LoginCase{"StalledListEndsAtTheDeadline",
                                {"--fault", "stall-list-after=5"},
                                NET_LIST_SEND_FAILED,
                                "within 1.5 s"},
                      LoginCase{"ListOverItsBound",
                                {"--fault", "pad-list=5242880"},
                                NET_LIST_SEND_FAILED,
                                "the software list is too long: 524",
                                15000},
                      LoginCase{"HugeListLength",
                                {"--fault", "huge-list"},
                                NET_LIST_SEND_FAILED,
                                "the software list is too long: 1000000000000000 bytes"},
                      LoginCase{"CutList",
                                {"--fault", "cut-list"},
                                NET_LIST_SEND_FAILED,
                                "the server's reply was cut"},
                      LoginCase{"LongHeaders",
                                {"--fault", "long-headers"},
                                NET_LIST_SEND_FAILED,
                                "the server's headers are too long"},
                      LoginCase{"Refused", {"--fault", "refuse-login"}, NET_LOGIN_FAILED, ""}),
    [](const auto& info) { return info.param.title; });

TEST_F(EngineEdgesTest, NoServerIsNamedInTheFailure) {
  // A port nothing listens on.
  EngineSettings settings = Settings();
  settings.port = 9;
  Recorder recorder;
  UpdateEngine engine(settings);
  ASSERT_TRUE(engine.StartLogin(Login(), recorder.target));
  ASSERT_TRUE(recorder.WaitFor(WM_NET_LOGIN_STATUS, NET_NO_CONNECTION));
  EXPECT_EQ(recorder.LoginFailure(), "cannot reach the server 127.0.0.1:9");
}

TEST_F(EngineEdgesTest, StopLoginEndsATrickledLoginAtOnce) {
  StartServer({"--fault", "trickle-login=5000"});
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(engine.StartLogin(Login(), recorder.target));
  // Gives the login time to get under way, so that StopLogin interrupts an exchange in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(engine.StopLogin());
  // The list must count as stopped as soon as StopLogin returns, even if a worker thread is still
  // winding down.
  EXPECT_FALSE(engine.IsListRunning());
  // Polls for the workers to end and fails after 3 s, so a worker that sits out the trickled reply
  // is noticed instead of hanging the test.
  while (!engine.AllWorkersEnded()) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A stopped login must not report a late status: no message may arrive for 300 ms after the
  // workers have ended.
  EXPECT_TRUE(recorder.QuietFor(300));
}

}  // namespace
}  // namespace zantor::test
