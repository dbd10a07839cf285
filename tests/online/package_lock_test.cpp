// The lock per package in the DownLoad folder: two engines downloading one
// package at once (two cards, or two programs), a lock left by a killed
// program, and a stop while a download waits for the lock. Against the real
// updatezantor-server on 127.0.0.1.
#include "online/package_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"

namespace zantor::test {
namespace {

namespace fs = std::filesystem;

const char* const kAudiFile = "audi_V1.10_EN.Zip";

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++count;
  return count;
}

std::vector<int64_t> RowCodes(const Recorder& recorder, int64_t row) {
  std::vector<int64_t> codes;
  for (const auto& [code, r] : recorder.Of(WM_NET_ITEM_STATUS)) {
    if (r == row) codes.push_back(code);
  }
  return codes;
}

// How many descriptors of this process have `path` open.
int OpenedHere(const fs::path& path) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    if (fs::read_symlink(entry.path(), linkError) == path) ++count;
  }
  return count;
}

// Waits up to ten seconds for `done` (a guard against a hang, not a time limit).
template <typename Done>
bool Eventually(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class PackageLockTest : public EngineFixture {
 protected:
  fs::path Downloads() const { return program / "DownLoad"; }
  static void QueueAudi(UpdateEngine& engine) {
    engine.pendingQueue.Clear();
    engine.pendingQueue.Push(TaskItem{"audi", "V1.10", "EN", "", 1});
  }
};

// The second engine begins while the first one's download is under way: it
// waits, then takes the finished package as already downloaded. The server
// sends the package once, and the file is its bytes.
TEST_F(PackageLockTest, TwoEnginesDownloadingOnePackageFetchItOnce) {
  const std::string package = ReadBytes(MakePackage(packages, "Audi", "V1.10", "EN", 600000));
  StartServer({"--fault", "trickle=400000"});
  Recorder firstEvents;
  Recorder secondEvents;
  UpdateEngine first(Settings());
  UpdateEngine second(Settings());
  ASSERT_TRUE(LoginAndList(first, firstEvents));
  ASSERT_TRUE(LoginAndList(second, secondEvents));
  QueueAudi(first);
  QueueAudi(second);
  ASSERT_TRUE(first.StartDownloads(firstEvents.target));
  // Its reply came and its partial file is being written.
  ASSERT_TRUE(firstEvents.WaitForMessage(WM_NET_DOWNLOAD_SIZE));
  ASSERT_TRUE(second.StartDownloads(secondEvents.target));
  ASSERT_TRUE(firstEvents.WaitForMessage(WM_NET_DOWNLOADS_DONE));
  ASSERT_TRUE(secondEvents.WaitForMessage(WM_NET_DOWNLOADS_DONE));

  EXPECT_EQ(RowCodes(firstEvents, 1), (std::vector<int64_t>{ITEM_DOWNLOADING, ITEM_DOWNLOADED}));
  EXPECT_EQ(RowCodes(secondEvents, 1), (std::vector<int64_t>{ITEM_ALREADY_DOWNLOADED}));
  EXPECT_EQ(first.downloadedQueue.Size(), 1u);
  EXPECT_EQ(second.downloadedQueue.Size(), 1u);
  EXPECT_EQ(ReadBytes(Downloads() / kAudiFile), package);
  EXPECT_FALSE(fs::exists(Downloads() / (std::string(kAudiFile) + ".part")));
  // Each download took its lock file away with it.
  EXPECT_FALSE(fs::exists(PackageLockPath((Downloads() / kAudiFile).string())));
  const std::string log = server->log();
  EXPECT_EQ(Count(log, "200 download " + std::string(kAudiFile)), 1u) << log;
  EXPECT_EQ(Count(log, "sent " + std::to_string(package.size()) + " bytes"), 1u) << log;
  // The second asked only whether the copy it found is whole.
  EXPECT_EQ(Count(log, "206 download"), 0u) << log;
  EXPECT_EQ(Count(log, "416 download " + std::string(kAudiFile)), 1u) << log;
}

// Two engines started at the same moment on a package none has: whichever
// locks first fetches it, the other uses it.
TEST_F(PackageLockTest, EnginesStartedTogetherNeverShareThePartialFile) {
  const std::string package = ReadBytes(MakePackage(packages, "Audi", "V1.10", "EN", 300000));
  StartServer({"--fault", "trickle=600000"});
  std::vector<std::unique_ptr<Recorder>> events;
  std::vector<std::unique_ptr<UpdateEngine>> engines;
  for (int i = 0; i < 3; ++i) {
    events.push_back(std::make_unique<Recorder>());
    engines.push_back(std::make_unique<UpdateEngine>(Settings()));
    ASSERT_TRUE(LoginAndList(*engines.back(), *events.back()));
    QueueAudi(*engines.back());
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(engines[i]->StartDownloads(events[i]->target));
  int fetched = 0;
  int reused = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(events[i]->WaitForMessage(WM_NET_DOWNLOADS_DONE));
    const std::vector<int64_t> codes = RowCodes(*events[i], 1);
    ASSERT_FALSE(codes.empty());
    fetched += codes.back() == ITEM_DOWNLOADED ? 1 : 0;
    reused += codes == std::vector<int64_t>{ITEM_ALREADY_DOWNLOADED} ? 1 : 0;
  }
  EXPECT_EQ(fetched, 1);
  EXPECT_EQ(reused, 2);
  EXPECT_EQ(ReadBytes(Downloads() / kAudiFile), package);
  EXPECT_EQ(Count(server->log(), "200 download " + std::string(kAudiFile)), 1u) << server->log();
}

// A program killed while it held the lock leaves the lock file behind; the
// kernel let go of the lock, so the next download goes ahead.
TEST_F(PackageLockTest, ALockLeftByAKilledProgramDoesNotBlock) {
  const std::string package = ReadBytes(MakePackage(packages, "Audi", "V1.10", "EN"));
  fs::create_directories(Downloads());
  const std::string path = (Downloads() / kAudiFile).string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Forked before any thread of the test: the child only locks and waits.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const PackageLock lock = PackageLock::TryTake(path);
    const char told = lock.held() ? 'y' : 'n';
    if (::write(ready[1], &told, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char told = 0;
  ASSERT_EQ(::read(ready[0], &told, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(told, 'y');
  EXPECT_FALSE(PackageLock::TryTake(path).held());
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(fs::exists(PackageLockPath(path)));

  StartServer();
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(LoginAndList(engine, recorder));
  QueueAudi(engine);
  ASSERT_TRUE(engine.StartDownloads(recorder.target));
  ASSERT_TRUE(recorder.WaitForMessage(WM_NET_DOWNLOADS_DONE));
  EXPECT_EQ(RowCodes(recorder, 1), (std::vector<int64_t>{ITEM_DOWNLOADING, ITEM_DOWNLOADED}));
  EXPECT_EQ(ReadBytes(path), package);
  EXPECT_FALSE(fs::exists(PackageLockPath(path)));
}

// A download waiting for another's lock ends at once on a stop: it asked
// the server nothing, posts nothing and keeps nothing.
TEST_F(PackageLockTest, AStopEndsADownloadWaitingForTheLock) {
  MakePackage(packages, "Audi", "V1.10", "EN");
  StartServer();
  fs::create_directories(Downloads());
  const std::string path = (Downloads() / kAudiFile).string();
  const PackageLock other = PackageLock::TryTake(path);
  ASSERT_TRUE(other.held());
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(LoginAndList(engine, recorder));
  QueueAudi(engine);
  ASSERT_TRUE(engine.StartDownloads(recorder.target));
  // The worker has the lock file open: it waits for the lock.
  ASSERT_TRUE(Eventually([&] { return OpenedHere(PackageLockPath(path)) >= 2; }));
  EXPECT_TRUE(engine.StopTransfers());
  EXPECT_TRUE(Eventually([&] { return engine.AllWorkersEnded(); }));
  EXPECT_TRUE(recorder.QuietFor(300));
  EXPECT_TRUE(RowCodes(recorder, 1).empty());
  EXPECT_EQ(Count(server->log(), "download"), 0u) << server->log();
  EXPECT_TRUE(other.held());
  EXPECT_EQ(OpenedHere(PackageLockPath(path)), 1);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".part"));
}

// Two cards listed at once would write SoftInfo.txt through each other: the
// list waits for the other writer, leaves its file alone meanwhile, and then
// writes the whole list.
TEST_F(PackageLockTest, AListWaitsForTheOtherWriterOfTheSoftwareList) {
  MakePackage(packages, "Audi", "V1.10", "EN");
  StartServer();
  fs::create_directories(Downloads());
  const std::string list = (Downloads() / "SoftInfo.txt").string();
  { std::ofstream(list, std::ios::binary) << "another card's list"; }
  PackageLock other = PackageLock::TryTake(list);
  ASSERT_TRUE(other.held());
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(engine.StartLogin(Login(), recorder.target));
  ASSERT_TRUE(Eventually([&] { return OpenedHere(PackageLockPath(list)) >= 2; }));
  EXPECT_EQ(ReadBytes(list), "another card's list");
  EXPECT_FALSE(recorder.WaitFor(WM_NET_LOGIN_STATUS, NET_LIST_READY, 0));
  other = PackageLock();
  ASSERT_TRUE(recorder.WaitFor(WM_NET_LOGIN_STATUS, NET_LIST_READY, 30000));
  EXPECT_EQ(ReadBytes(list).find("another"), std::string::npos);
  EXPECT_NE(ReadBytes(list).find("Audi,V1.10,EN;"), std::string::npos) << ReadBytes(list);
  EXPECT_FALSE(fs::exists(PackageLockPath(list)));
}

}  // namespace
}  // namespace zantor::test
