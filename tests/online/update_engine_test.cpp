// The engine against the real updatezantor-server on 127.0.0.1.
#include "online/update_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "engine_fixture.h"
#include "online/download_cache_record.h"
#include "online/software_table.h"
#include "platform/codepage.h"

namespace zantor::test {
namespace {

using Pairs = std::vector<std::pair<int64_t, int64_t>>;

std::string Utf16Entry(const std::string& packageFile) {
  std::string out;
  for (char c : packageFile) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out + "\r\n";
}

// The status codes a row went through, in order.
std::vector<int64_t> RowCodes(const Recorder& recorder, int64_t row) {
  std::vector<int64_t> codes;
  for (const auto& [code, r] : recorder.Of(WM_NET_ITEM_STATUS)) {
    if (r == row) codes.push_back(code);
  }
  return codes;
}

std::vector<TaskItem> Drain(TaskQueue& queue) {
  std::vector<TaskItem> out;
  TaskItem item;
  while (queue.Take(item)) out.push_back(item);
  return out;
}

class UpdateEngineTest : public EngineFixture {};

// Queues `items` alone for download.
void QueueOnly(UpdateEngine& engine, std::initializer_list<TaskItem> items) {
  engine.pendingQueue.Clear();
  for (const TaskItem& item : items) engine.pendingQueue.Push(item);
}

// Starts both transfer workers, as a run of the view does.
::testing::AssertionResult StartTransfers(UpdateEngine& engine, Recorder& recorder) {
  if (!engine.StartDownloads(recorder.target)) return ::testing::AssertionFailure() << "downloads";
  if (!engine.StartInstalls()) return ::testing::AssertionFailure() << "installs";
  return ::testing::AssertionSuccess();
}

// Waits for the downloads, signals the install end and waits for the installs.
::testing::AssertionResult FinishTransfers(UpdateEngine& engine, Recorder& recorder,
                                           int downloadTimeoutMs = 30000) {
  if (!recorder.WaitForMessage(WM_NET_DOWNLOADS_DONE, downloadTimeoutMs))
    return ::testing::AssertionFailure() << "no DOWNLOADS_DONE";
  engine.SignalInstallEnd();
  if (!recorder.WaitForMessage(WM_NET_INSTALLS_DONE))
    return ::testing::AssertionFailure() << "no INSTALLS_DONE";
  return ::testing::AssertionSuccess();
}

// The queue downloaded and installed to its end.
::testing::AssertionResult RunTransfers(UpdateEngine& engine, Recorder& recorder,
                                        int downloadTimeoutMs = 30000) {
  if (auto started = StartTransfers(engine, recorder); !started) return started;
  return FinishTransfers(engine, recorder, downloadTimeoutMs);
}

TEST_F(UpdateEngineTest, LoginListDownloadAndInstallOntoTheMedium) {
  MakePackage(packages, "Audi", "v1.10", "EN");           // newer than the installed V1.00
  MakePackage(packages, "Benz", "V10.00", "EN");          // "V10.00" < "V9.00": not offered
  MakePackage(packages, "Citroen", "V1.00", "EN");        // not installed
  MakePackage(packages, "ZuvuvoDora", "V02.20", "EN");    // device program
  MakePackage(packages, "ZuvuvoDora", "V09.00", "CN");    // filtered out (device language EN)
  MakePackage(packages, "TarnisDisplay", "V1.00", "EN");  // never offered
  StartServer();

  // The inventory of the medium, as the application reads it.
  Services services;
  services.listMediaRoots = [root = medium->rootString()] {
    return std::vector<std::string>{root};
  };
  services.isLanguageInstalled = [](uint16_t) { return true; };
  services.programFolder = program.string() + "/";
  services.accountFolder = dir.str();
  CGlobalData data(services);
  data.ScanDevices();
  ASSERT_EQ(data.GetDeviceRoot(kSerial), medium->rootString());
  data.deviceSerial = kSerial;
  data.RefreshInventory(kSerial);
  data.ReadDeviceConfig();
  ASSERT_EQ(data.deviceLanguage, "EN");

  Recorder recorder;
  {
    UpdateEngine engine(Settings());
    LoginRequest login = Login();
    login.deviceLanguage = data.deviceLanguage;
    ASSERT_TRUE(engine.StartLogin(login, recorder.target));
    ASSERT_TRUE(recorder.WaitFor(WM_NET_LOGIN_STATUS, NET_LIST_READY));
    EXPECT_EQ(recorder.Of(WM_NET_LOGIN_STATUS),
              (Pairs{{NET_LOGGED_IN, 0}, {NET_LIST_REQUESTED, 0}, {NET_LIST_READY, 0}}));
    EXPECT_FALSE(engine.IsListRunning());

    // SoftInfo.txt holds the reply exactly as the server sent it.
    const std::string softInfo = ReadBytes(program / "DownLoad" / "SoftInfo.txt");
    EXPECT_EQ(softInfo,
              "Audi,v1.10,EN;Benz,V10.00,EN;Citroen,V1.00,EN;TarnisDisplay,V1.00,EN;"
              "ZuvuvoDora,V02.20,EN;ZuvuvoDora,V09.00,CN;");

    SoftwareTable table;
    table.ShowDevice(data.vehicles, data.deviceLanguage, data.deviceVersion);
    table.FillFromServerList(engine.pendingQueue);
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table.rows()[0],
              (SoftwareRow{"zuvuvodora", "EN", "V02.10", "V02.20", "", true, false}));
    EXPECT_EQ(table.rows()[1], (SoftwareRow{"audi", "EN", "V1.00", "V1.10", "", true, false}));
    // V10.00 is older than V9.00 in the table's order: shown, never ticked.
    EXPECT_EQ(table.rows()[2], (SoftwareRow{"benz", "EN", "V9.00", "V10.00", "", false, false}));
    EXPECT_EQ(table.rows()[3], (SoftwareRow{"citroen", "EN", "", "V1.00", "", true, false}));

    ASSERT_EQ(table.QueueCheckedRows(engine.pendingQueue, "Installed"), 3);
    ASSERT_TRUE(RunTransfers(engine, recorder));
    EXPECT_TRUE(recorder.QuietFor(300));
    EXPECT_TRUE(engine.failedQueue.IsEmpty());
    EXPECT_TRUE(engine.downloadedQueue.IsEmpty());
    EXPECT_FALSE(engine.IsDownloadRunning());
    EXPECT_FALSE(engine.IsInstallRunning());
  }

  for (int64_t row : {0, 1, 3}) {
    EXPECT_EQ(RowCodes(recorder, row), (std::vector<int64_t>{ITEM_DOWNLOADING, ITEM_DOWNLOADED,
                                                             ITEM_INSTALLING, ITEM_INSTALLED}))
        << "row " << row;
  }
  EXPECT_EQ(recorder.Of(WM_NET_DOWNLOAD_SIZE).size(), 3u);
  EXPECT_FALSE(recorder.Of(WM_INSTALL_PROGRESS).empty());

  // Installed onto the medium; the device program got the medium's serial.
  EXPECT_EQ(ReadBytes(medium->VelmoraFolder() / "Vehicles" / "Audi" / "v1.10" / "diag.bin"),
            "diag Audi v1.10");
  EXPECT_TRUE(std::filesystem::exists(medium->VelmoraFolder() / "Vehicles" / "Citroen" / "V1.00" /
                                      "cfg_EN.ini"));
  EXPECT_NE(ReadBytes(medium->ConfigFile()).find(kSerial), std::string::npos);
  EXPECT_EQ(ReadBytes(medium->VelmoraFolder() / "program.bin"), "device program V02.20");

  // The install log: one UTF-16LE entry per package, in installation order.
  EXPECT_EQ(ReadBytes(program / "DownLoad" / "UpdateInfo.txt"),
            Utf16Entry("zuvuvodora_V02.20_EN.Zip") + Utf16Entry("audi_V1.10_EN.Zip") +
                Utf16Entry("citroen_V1.00_EN.Zip"));
  // The downloaded packages stay in the DownLoad folder.
  EXPECT_TRUE(std::filesystem::exists(program / "DownLoad" / "audi_V1.10_EN.Zip"));
}

struct LoginCase {
  const char* title;
  std::vector<std::string> faults;
  bool wrongPassword;
  Pairs expected;
  bool softInfoWritten;
};

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.title; }

class LoginFaults : public EngineFixture, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginFaults, EndWithExactlyOneFailure) {
  const LoginCase& c = GetParam();
  MakePackage(packages, "Audi", "V1.10", "EN");
  StartServer(c.faults);
  Recorder recorder;
  UpdateEngine engine(Settings());
  LoginRequest login = Login();
  if (c.wrongPassword) login.password = "not-the-password";
  ASSERT_TRUE(engine.StartLogin(login, recorder.target));
  ASSERT_TRUE(recorder.WaitFor(WM_NET_LOGIN_STATUS, c.expected.back().first, 20000));
  EXPECT_TRUE(recorder.QuietFor(500));
  EXPECT_EQ(recorder.Of(WM_NET_LOGIN_STATUS), c.expected);
  EXPECT_TRUE(engine.pendingQueue.IsEmpty());
  EXPECT_FALSE(engine.IsListRunning());
  EXPECT_EQ(std::filesystem::exists(program / "DownLoad" / "SoftInfo.txt"), c.softInfoWritten);
  // The request log of the server never shows the password.
  EXPECT_EQ(server->log().find(kPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Server, LoginFaults,
    ::testing::Values(
        LoginCase{"RefusedLogin",
                  {"--fault", "refuse-login"},
                  false,
                  {{NET_LOGIN_FAILED, LOGIN_REFUSED}},
                  false},
        LoginCase{"WrongPassword", {}, true, {{NET_LOGIN_FAILED, LOGIN_REFUSED}}, false},
        LoginCase{"HtmlList",
                  {"--fault", "html-list"},
                  false,
                  {{NET_LOGGED_IN, 0}, {NET_LIST_REQUESTED, 0}, {NET_HTML_REPLY, 0}},
                  true},
        LoginCase{"NoContentLength",
                  {"--fault", "no-length"},
                  false,
                  {{NET_LOGGED_IN, 0}, {NET_LIST_REQUESTED, 0}, {NET_NO_LENGTH, 0}},
                  false},
        LoginCase{"ListStalls",
                  {"--fault", "stall-list-after=5"},
                  false,
                  {{NET_LOGGED_IN, 0}, {NET_LIST_REQUESTED, 0}, {NET_LIST_SEND_FAILED, 0}},
                  true}),
    [](const auto& info) { return info.param.title; });

TEST_F(UpdateEngineTest, NoServerMeansNoConnection) {
  // Port 9 (discard) on loopback: nothing listens there in the test machine.
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(engine.StartLogin(Login(), recorder.target));
  ASSERT_TRUE(recorder.WaitForMessage(WM_NET_LOGIN_STATUS));
  EXPECT_TRUE(recorder.QuietFor(300));
  EXPECT_EQ(recorder.Of(WM_NET_LOGIN_STATUS), (Pairs{{NET_NO_CONNECTION, 0}}));
}

TEST_F(UpdateEngineTest, EmptyListIsReadyWithNothingQueued) {
  StartServer();
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(LoginAndList(engine, recorder));
  EXPECT_TRUE(engine.pendingQueue.IsEmpty());
  EXPECT_EQ(ReadBytes(program / "DownLoad" / "SoftInfo.txt"), "");
}

TEST_F(UpdateEngineTest, AccountTooLongForTheBodyIsNeverSent) {
  StartServer();
  Recorder recorder;
  UpdateEngine engine(Settings());
  LoginRequest login = Login();
  login.userName = std::string(40, 'u');
  ASSERT_TRUE(engine.StartLogin(login, recorder.target));
  ASSERT_TRUE(recorder.WaitForMessage(WM_NET_LOGIN_STATUS));
  EXPECT_EQ(recorder.Of(WM_NET_LOGIN_STATUS), (Pairs{{NET_LOGIN_FAILED, LOGIN_REFUSED}}));
  EXPECT_EQ(server->log().find("200 login"), std::string::npos) << server->log();
}

// Polls `done` for up to 10 s.
template <class F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One download request as the server's log tells it.
struct Served {
  int status;
  uint64_t first;  // where the reply started in the file
  uint64_t sent;   // body bytes sent
};

// In the order the requests arrived (their number), not the order of the
// log's lines, which come once each reply is sent.
std::vector<Served> DownloadsServed(const std::string& log, const std::string& packageFile) {
  std::vector<std::pair<uint64_t, Served>> numbered;
  const std::regex line("#(\\d+) .* (\\d{3}) download " + packageFile +
                        " \\d+ bytes(, range (\\d+)-\\d+)?.*, sent (\\d+) bytes");
  std::smatch match;
  std::istringstream in(log);
  for (std::string text; std::getline(in, text);) {
    if (!std::regex_search(text, match, line)) continue;
    numbered.push_back({std::stoull(match[1]),
                        {std::stoi(match[2]), match[4].matched ? std::stoull(match[4]) : 0,
                         std::stoull(match[5])}});
  }
  std::sort(numbered.begin(), numbered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Served> out;
  for (const auto& [number, served] : numbered) out.push_back(served);
  return out;
}

// The server logs a request just after its reply: waits until `count` downloads are logged.
std::vector<Served> DownloadsServed(const ServerProcess& server, const std::string& packageFile,
                                    size_t count) {
  std::vector<Served> served;
  Eventually([&] {
    served = DownloadsServed(server.log(), packageFile);
    return served.size() >= count;
  });
  return served;
}

std::string Describe(const std::vector<Served>& served) {
  std::string out;
  for (const Served& s : served) {
    out += std::to_string(s.status) + " from " + std::to_string(s.first) + " sent " +
           std::to_string(s.sent) + "; ";
  }
  return out;
}

// What the DownLoad folder holds of the package before the download starts.
enum class Seed {
  kNothing,
  kPrefix,
  kGarbage,
  kLarger,
  kComplete,
  kPrefixWithoutMagic,
  kSameSizeOther
};

constexpr size_t kPrefixSize = 100'000;

void SeedPart(Seed seed, const std::string& package, const std::filesystem::path& part) {
  switch (seed) {
    case Seed::kNothing:
      return;
    case Seed::kPrefix:
      WriteFile(part, package.substr(0, kPrefixSize));
      return;
    case Seed::kGarbage:
      WriteFile(part, std::string(50'000, 'g'));
      return;
    case Seed::kLarger:
      WriteFile(part, package + std::string(5'000, 'x'));
      return;
    case Seed::kComplete:
      WriteFile(part, package);
      return;
    case Seed::kPrefixWithoutMagic:
      WriteFile(part, "PK" + package.substr(2, kPrefixSize - 2));
      return;
    case Seed::kSameSizeOther: {
      // Header and names as they are, other content bytes.
      std::string other = package;
      for (size_t i = other.size() / 2; i < other.size() / 2 + 64; ++i) other[i] ^= 0x5A;
      WriteFile(part, other);
      return;
    }
  }
}

const char* const kAudiFile = "audi_V1.10_EN.Zip";

// Downloads audi V1.10 (row 1) alone, until DOWNLOADS_DONE.
void DownloadAudi(UpdateEngine& engine, Recorder& recorder) {
  QueueOnly(engine, {TaskItem{"audi", "V1.10", "EN", "", 1}});
  ASSERT_TRUE(engine.StartDownloads(recorder.target));
  ASSERT_TRUE(recorder.WaitForMessage(WM_NET_DOWNLOADS_DONE, 60000));
}

struct DownloadCase {
  const char* title;
  std::vector<std::string> faults;
  Seed seed;
  bool sizePosted;  // the file was opened in every attempt
  bool partKept;    // a cut transfer: its start stays for a later run
};

void PrintTo(const DownloadCase& c, std::ostream* os) { *os << c.title; }

class DownloadFaults : public EngineFixture, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadFaults, ThreeAttemptsThenFailedQueue) {
  const DownloadCase& c = GetParam();
  const std::string package = ReadBytes(MakePackage(packages, "Audi", "V1.10", "EN", 200000));
  const auto part = program / "DownLoad" / "audi_V1.10_EN.Zip.part";
  std::filesystem::create_directories(part.parent_path());
  SeedPart(c.seed, package, part);
  StartServer(c.faults);
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(LoginAndList(engine, recorder));
  TaskItem item;
  ASSERT_TRUE(engine.pendingQueue.Take(item));
  item.name = "audi";
  item.row = 1;
  engine.pendingQueue.Push(item);
  ASSERT_TRUE(RunTransfers(engine, recorder, 60000));

  std::vector<int64_t> expected;
  for (int attempt = 0; attempt < 3; ++attempt) {
    expected.push_back(ITEM_DOWNLOADING);
    expected.push_back(ITEM_DOWNLOAD_FAILED);
  }
  expected.push_back(ITEM_DOWNLOAD_FAILED);
  EXPECT_EQ(RowCodes(recorder, 1), expected);
  EXPECT_EQ(recorder.Of(WM_NET_DOWNLOAD_SIZE).size(), c.sizePosted ? 3u : 0u);
  const std::vector<TaskItem> failed = Drain(engine.failedQueue);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].packageFile, kAudiFile);
  EXPECT_EQ(failed[0].row, 1);
  EXPECT_TRUE(engine.downloadedQueue.IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(program / "DownLoad" / kAudiFile));
  EXPECT_EQ(ReadBytes(program / "DownLoad" / "UpdateInfo.txt"), "");
  if (!c.partKept) {
    EXPECT_FALSE(std::filesystem::exists(part));
    return;
  }

  // The start of the package stays, and the next run (a new engine, the
  // server fixed) asks only for the rest.
  const std::string kept = ReadBytes(part);
  ASSERT_GE(kept.size(), 2u);
  ASSERT_LT(kept.size(), package.size());
  EXPECT_TRUE(kept == package.substr(0, kept.size()));
  server.reset();
  StartServer();
  Recorder second;
  UpdateEngine next(Settings());
  ASSERT_TRUE(LoginAndList(next, second));
  DownloadAudi(next, second);
  EXPECT_EQ(RowCodes(second, 1), (std::vector<int64_t>{ITEM_DOWNLOADING, ITEM_DOWNLOADED}));
  EXPECT_TRUE(ReadBytes(program / "DownLoad" / kAudiFile) == package);
  EXPECT_FALSE(std::filesystem::exists(part));
  const std::vector<Served> served = DownloadsServed(*server, kAudiFile, 1);
  ASSERT_EQ(served.size(), 1u) << server->log();
  EXPECT_EQ(served[0].status, 206);
  EXPECT_EQ(served[0].first, kept.size());
  EXPECT_EQ(served[0].sent, package.size() - kept.size());
}

INSTANTIATE_TEST_SUITE_P(
    Server, DownloadFaults,
    ::testing::Values(
        DownloadCase{"WrongMagic", {"--fault", "wrong-magic"}, Seed::kNothing, true, false},
        DownloadCase{"HtmlPage", {"--fault", "html-download"}, Seed::kNothing, true, false},
        // The rest was asked for, the whole file came, and it is no package:
        // the part it would have replaced stays for the next run.
        DownloadCase{"WrongMagicOverAPart",
                     {"--fault", "wrong-magic", "--fault", "ignore-range"},
                     Seed::kPrefix,
                     true,
                     true},
        DownloadCase{"HtmlPageOverAPart", {"--fault", "html-download"}, Seed::kPrefix, true, true},
        DownloadCase{"DroppedRangeIgnored",
                     {"--fault", "drop", "--fault", "ignore-range"},
                     Seed::kNothing,
                     true,
                     true}),
    [](const auto& info) { return info.param.title; });

struct ResumeCase {
  const char* title;
  std::vector<std::string> faults;
  Seed seed;
  std::vector<int64_t> codes;  // of the row
  std::vector<int> statuses;   // of the requests the server answered
  // A reset connection loses what was under way: the rest is asked for from
  // where the bytes stopped arriving, and may be cut again.
  bool lossy = false;
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.title; }

class ResumedDownloads : public EngineFixture, public ::testing::WithParamInterface<ResumeCase> {};

// Whatever was there before and however the server answers, the package ends
// byte-identical, under its name only once complete, and nothing is fetched twice
// that could be continued.
TEST_P(ResumedDownloads, EndByteIdenticalToThePackage) {
  const ResumeCase& c = GetParam();
  const std::string package = ReadBytes(MakePackage(packages, "Audi", "V1.10", "EN", 400000));
  const uint64_t size = package.size();
  const auto part = program / "DownLoad" / "audi_V1.10_EN.Zip.part";
  std::filesystem::create_directories(part.parent_path());
  SeedPart(c.seed, package, part);
  StartServer(c.faults);
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(LoginAndList(engine, recorder));
  DownloadAudi(engine, recorder);

  const std::vector<int64_t> codes = RowCodes(recorder, 1);
  if (c.lossy) {
    EXPECT_GE(codes.size(), c.codes.size());
    EXPECT_EQ(codes.back(), ITEM_DOWNLOADED);
  } else {
    EXPECT_EQ(codes, c.codes);
  }
  EXPECT_TRUE(ReadBytes(program / "DownLoad" / kAudiFile) == package);
  EXPECT_FALSE(std::filesystem::exists(part));
  ASSERT_EQ(engine.downloadedQueue.Size(), 1u);
  EXPECT_TRUE(engine.failedQueue.IsEmpty());

  const std::vector<Served> served = DownloadsServed(*server, kAudiFile, c.statuses.size());
  std::vector<int> statuses;
  for (const Served& s : served) statuses.push_back(s.status);
  if (c.lossy) {
    ASSERT_GE(statuses.size(), c.statuses.size()) << Describe(served);
    statuses.resize(c.statuses.size());
  }
  ASSERT_EQ(statuses, c.statuses) << Describe(served);
  // A request after a cut asks for the rest: together they send the file once.
  for (size_t i = 1; i < served.size(); ++i) {
    if (served[i].status != 206) continue;
    if (c.lossy) {
      EXPECT_LE(served[i].first, served[i - 1].first + served[i - 1].sent) << Describe(served);
    } else {
      EXPECT_EQ(served[i].first, served[i - 1].first + served[i - 1].sent) << Describe(served);
    }
  }
  const Served& last = served.back();
  if (last.status == 206) {
    EXPECT_EQ(last.first + last.sent, size) << Describe(served);
  }
  if (last.status == 200) {
    EXPECT_EQ(last.sent, size) << Describe(served);
  }
  // The view is told the whole package's size and how much of it was here.
  const auto sizes = recorder.Of(WM_NET_DOWNLOAD_SIZE);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back().first, static_cast<int64_t>(size));
  const int64_t present = last.status == 206   ? static_cast<int64_t>(last.first)
                          : last.status == 416 ? static_cast<int64_t>(size)
                                               : 0;
  EXPECT_EQ(sizes.back().second, present);
}

const std::vector<int64_t> kFirstAttempt = {ITEM_DOWNLOADING, ITEM_DOWNLOADED};
const std::vector<int64_t> kSecondAttempt = {ITEM_DOWNLOADING, ITEM_DOWNLOAD_FAILED,
                                             ITEM_DOWNLOADING, ITEM_DOWNLOADED};

INSTANTIATE_TEST_SUITE_P(
    Server, ResumedDownloads,
    ::testing::Values(
        ResumeCase{"Stalled",
                   {"--fault", "stall-after=60000"},
                   Seed::kNothing,
                   kSecondAttempt,
                   {200, 206}},
        ResumeCase{
            "Dropped", {"--fault", "drop"}, Seed::kNothing, kSecondAttempt, {200, 206}, true},
        // All bytes came but fewer than announced; the server then says there is no more.
        ResumeCase{
            "ShortBody", {"--fault", "short-body"}, Seed::kNothing, kSecondAttempt, {200, 416}},
        ResumeCase{"PartOfAnEarlierRun", {}, Seed::kPrefix, kFirstAttempt, {206}},
        ResumeCase{
            "RangeIgnored", {"--fault", "ignore-range"}, Seed::kPrefix, kFirstAttempt, {200}},
        // A 206 that does not start where the part ends is not appended.
        ResumeCase{"MisplacedRange",
                   {"--fault", "misplaced-range"},
                   Seed::kPrefix,
                   kFirstAttempt,
                   {206, 200}},
        ResumeCase{"StaleGarbagePart", {}, Seed::kGarbage, kFirstAttempt, {200}},
        ResumeCase{"PartLargerThanThePackage", {}, Seed::kLarger, kFirstAttempt, {416, 200}},
        ResumeCase{"CompletePart", {}, Seed::kComplete, kFirstAttempt, {416}},
        ResumeCase{"PartWithoutMagic", {}, Seed::kPrefixWithoutMagic, kFirstAttempt, {200}}),
    [](const auto& info) { return info.param.title; });

// Whose SHA-256 and size the package's record holds.
enum class Recorded { kNothing, kSeed, kServersPackage };

struct ReuseCase {
  const char* title;
  Seed seed;  // what the DownLoad folder holds under the package's own name
  Recorded recorded;
  std::vector<int64_t> codes;  // of the row
  std::vector<int> statuses;   // of the requests the server answered, in order
};

void PrintTo(const ReuseCase& c, std::ostream* os) { *os << c.title; }

class ReusedDownloads : public EngineFixture, public ::testing::WithParamInterface<ReuseCase> {};

// A complete package already in the DownLoad folder is used when it still
// holds what its record says and the server confirms its size, and never sent
// again; anything else is fetched afresh.
TEST_P(ReusedDownloads, OnlyAConfirmedCompletePackageIsUsedAsItIs) {
  const ReuseCase& c = GetParam();
  const std::string package = ReadBytes(MakePackage(packages, "Audi", "V1.10", "EN", 400000));
  const auto path = program / "DownLoad" / kAudiFile;
  std::filesystem::create_directories(path.parent_path());
  if (c.recorded == Recorded::kServersPackage) {
    WriteFile(path, package);
    ASSERT_TRUE(WriteDownloadRecord(path, *HashFile(path)));
  }
  SeedPart(c.seed, package, path);
  if (c.recorded == Recorded::kSeed) {
    ASSERT_TRUE(WriteDownloadRecord(path, *HashFile(path)));
  }
  StartServer();
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(LoginAndList(engine, recorder));
  DownloadAudi(engine, recorder);

  EXPECT_EQ(RowCodes(recorder, 1), c.codes);
  EXPECT_TRUE(ReadBytes(path) == package);
  EXPECT_FALSE(std::filesystem::exists(program / "DownLoad" / "audi_V1.10_EN.Zip.part"));
  ASSERT_EQ(engine.downloadedQueue.Size(), 1u);
  const std::vector<Served> served = DownloadsServed(*server, kAudiFile, c.statuses.size());
  std::vector<int> statuses;
  for (const Served& s : served) statuses.push_back(s.status);
  // An aborted question and the fresh download run on two connections: either may be logged first.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, c.statuses) << Describe(served);
  // The whole package was sent once, or not at all when it was used.
  uint64_t full = 0;
  for (const Served& s : served) {
    if (s.status == 416) {
      EXPECT_EQ(s.sent, 0u);
    }
    if (s.status == 200) full += s.sent;
  }
  EXPECT_EQ(full, c.codes == kFirstAttempt ? package.size() : 0u) << Describe(served);
}

INSTANTIATE_TEST_SUITE_P(
    Server, ReusedDownloads,
    ::testing::Values(
        ReuseCase{
            "CompletePackage", Seed::kComplete, Recorded::kSeed, {ITEM_ALREADY_DOWNLOADED}, {416}},
        // The same bytes, but nothing proves it: never trusted by its size.
        ReuseCase{
            "CompleteWithoutRecord", Seed::kComplete, Recorded::kNothing, kFirstAttempt, {200}},
        // Another package of the very size, put in place of the recorded one.
        ReuseCase{"PlantedOfTheSameSize",
                  Seed::kSameSizeOther,
                  Recorded::kServersPackage,
                  kFirstAttempt,
                  {200}},
        // The server's package is longer: the question gets the rest, which is not kept.
        ReuseCase{
            "ShorterThanTheServers", Seed::kPrefix, Recorded::kSeed, kFirstAttempt, {200, 206}},
        ReuseCase{
            "LongerThanTheServers", Seed::kLarger, Recorded::kSeed, kFirstAttempt, {200, 416}},
        ReuseCase{"NoPackage", Seed::kGarbage, Recorded::kSeed, kFirstAttempt, {200}},
        ReuseCase{"NoMagic", Seed::kPrefixWithoutMagic, Recorded::kSeed, kFirstAttempt, {200}}),
    [](const auto& info) { return info.param.title; });

// A second run of the same package (another card, a later day) installs the
// downloaded copy; the server sends no byte of it.
TEST_F(UpdateEngineTest, ASecondRunInstallsTheDownloadedPackageWithoutItsBody) {
  const std::string package = ReadBytes(MakePackage(packages, "Audi", "V1.10", "EN", 200000));
  StartServer();
  const auto path = program / "DownLoad" / kAudiFile;
  for (int run = 0; run < 2; ++run) {
    Recorder recorder;
    UpdateEngine engine(Settings());
    ASSERT_TRUE(LoginAndList(engine, recorder));
    QueueOnly(engine, {TaskItem{"audi", "V1.10", "EN", "", 1}});
    if (run == 1) {
      // Aged, so that the run is seen to mark it as used now.
      const timespec old[2] = {{1000, 0}, {1000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    }
    ASSERT_TRUE(RunTransfers(engine, recorder));
    const int64_t fetched = run == 0 ? ITEM_DOWNLOADED : ITEM_ALREADY_DOWNLOADED;
    if (run == 0) {
      EXPECT_EQ(RowCodes(recorder, 1),
                (std::vector<int64_t>{ITEM_DOWNLOADING, fetched, ITEM_INSTALLING, ITEM_INSTALLED}));
    } else {
      EXPECT_EQ(RowCodes(recorder, 1),
                (std::vector<int64_t>{fetched, ITEM_INSTALLING, ITEM_INSTALLED}));
    }
  }
  const std::vector<Served> served = DownloadsServed(*server, kAudiFile, 2);
  ASSERT_EQ(served.size(), 2u) << server->log();
  EXPECT_EQ(served[0].status, 200);
  EXPECT_EQ(served[0].sent, package.size());
  EXPECT_EQ(served[1].status, 416);
  EXPECT_EQ(served[1].sent, 0u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000);
  EXPECT_EQ(ReadBytes(medium->VelmoraFolder() / "Vehicles" / "Audi" / "V1.10" / "diag.bin"),
            "diag Audi V1.10");
  // The first run recorded what it downloaded, for the owner alone.
  const std::string record = DownloadRecordPath(path.string());
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto recorded = ParseDownloadRecord(ReadBytes(record));
  ASSERT_TRUE(recorded.has_value()) << ReadBytes(record);
  EXPECT_EQ(recorded->size, package.size());
  EXPECT_EQ(recorded, HashFile(path.string()));
}

// Same size and magic, damaged inside: the installer refuses it and removes
// it, so the next run fetches it afresh instead of using it again.
TEST_F(UpdateEngineTest, AReusedPackageTheInstallerRefusesIsFetchedAgainNextTime) {
  const std::string package = ReadBytes(MakePackage(packages, "Audi", "V1.10", "EN"));
  std::string damaged = package;
  damaged[10] = static_cast<char>(damaged[10] ^ 0x5A);
  const auto path = program / "DownLoad" / kAudiFile;
  WriteFile(path, damaged);
  // As if the server had sent it so: its record matches.
  ASSERT_TRUE(WriteDownloadRecord(path, *HashFile(path)));
  StartServer();
  for (int run = 0; run < 2; ++run) {
    Recorder recorder;
    UpdateEngine engine(Settings());
    ASSERT_TRUE(LoginAndList(engine, recorder));
    QueueOnly(engine, {TaskItem{"audi", "V1.10", "EN", "", 1}});
    ASSERT_TRUE(RunTransfers(engine, recorder));
    if (run == 0) {
      EXPECT_EQ(
          RowCodes(recorder, 1),
          (std::vector<int64_t>{ITEM_ALREADY_DOWNLOADED, ITEM_INSTALLING, ITEM_INSTALL_FAILED}));
      EXPECT_FALSE(std::filesystem::exists(path));
    } else {
      EXPECT_EQ(RowCodes(recorder, 1), (std::vector<int64_t>{ITEM_DOWNLOADING, ITEM_DOWNLOADED,
                                                             ITEM_INSTALLING, ITEM_INSTALLED}));
    }
  }
  EXPECT_TRUE(ReadBytes(path) == package);
}

// Over the cap, the packages of earlier runs go, oldest first; the run's own
// packages stay however old and however small the cap.
TEST_F(UpdateEngineTest, TheCapRemovesEarlierPackagesButNoneTheRunNeeds) {
  const std::string audi = ReadBytes(MakePackage(packages, "Audi", "V1.10", "EN"));
  const std::string citroen = ReadBytes(MakePackage(packages, "Citroen", "V1.00", "EN"));
  const auto downloads = program / "DownLoad";
  const auto aged = [&](const std::string& name, const std::string& content, time_t when) {
    WriteFile(downloads / name, content);
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (downloads / name).c_str(), times, 0), 0);
  };
  aged("citroen_V1.00_EN.Zip", citroen, 100);  // the oldest, and needed
  aged("old_V1.00_EN.Zip", std::string(5000, 'o'), 200);
  aged("old_V1.00_EN.Zip.sha256", "its record", 200);
  aged("removed_V1.00_EN.Zip.sha256", "a record without its package", 400);
  aged("gone_V1.00_EN.Zip.part", std::string(5000, 'g'), 300);
  aged("notes.txt", "not ours to remove", 50);
  StartServer();
  Recorder recorder;
  EngineSettings settings = Settings();
  // Each package fits, the two together do not.
  settings.downloadCap = std::max(audi.size(), citroen.size());
  UpdateEngine engine(settings);
  ASSERT_TRUE(LoginAndList(engine, recorder));
  QueueOnly(engine,
            {TaskItem{"citroen", "V1.00", "EN", "", 1}, TaskItem{"audi", "V1.10", "EN", "", 2}});
  ASSERT_TRUE(RunTransfers(engine, recorder));
  EXPECT_EQ(RowCodes(recorder, 1).back(), ITEM_INSTALLED);
  EXPECT_EQ(RowCodes(recorder, 2).back(), ITEM_INSTALLED);
  EXPECT_FALSE(std::filesystem::exists(downloads / "old_V1.00_EN.Zip"));
  EXPECT_FALSE(std::filesystem::exists(downloads / "gone_V1.00_EN.Zip.part"));
  EXPECT_FALSE(std::filesystem::exists(downloads / "old_V1.00_EN.Zip.sha256"));
  EXPECT_FALSE(std::filesystem::exists(downloads / "removed_V1.00_EN.Zip.sha256"));
  EXPECT_TRUE(std::filesystem::exists(downloads / (std::string(kAudiFile) + ".sha256")));
  EXPECT_TRUE(ReadBytes(downloads / "citroen_V1.00_EN.Zip") == citroen);
  EXPECT_TRUE(std::filesystem::exists(downloads / kAudiFile));
  EXPECT_TRUE(std::filesystem::exists(downloads / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(downloads / "SoftInfo.txt"));
}

TEST_F(UpdateEngineTest, StoppedDownloadKeepsItsPartForTheNextRun) {
  const std::string package = ReadBytes(MakePackage(packages, "Audi", "V1.10", "EN", 3'000'000));
  const auto part = program / "DownLoad" / "audi_V1.10_EN.Zip.part";
  StartServer({"--fault", "trickle=1000000"});
  {
    Recorder recorder;
    UpdateEngine engine(Settings());
    ASSERT_TRUE(LoginAndList(engine, recorder));
    QueueOnly(engine, {TaskItem{"audi", "V1.10", "EN", "", 1}});
    ASSERT_TRUE(engine.StartDownloads(recorder.target));
    ASSERT_TRUE(recorder.WaitForMessage(WM_NET_DOWNLOAD_SIZE));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(engine.StopTransfers());
    ASSERT_TRUE(Eventually([&] { return engine.AllWorkersEnded(); }));
    EXPECT_TRUE(recorder.QuietFor(300));
  }
  ASSERT_FALSE(std::filesystem::exists(program / "DownLoad" / kAudiFile));
  const std::string kept = ReadBytes(part);
  ASSERT_GT(kept.size(), 2u);
  ASSERT_LT(kept.size(), package.size());
  EXPECT_TRUE(kept == package.substr(0, kept.size()));

  server.reset();
  StartServer();
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(LoginAndList(engine, recorder));
  DownloadAudi(engine, recorder);
  EXPECT_EQ(RowCodes(recorder, 1), kFirstAttempt);
  EXPECT_TRUE(ReadBytes(program / "DownLoad" / kAudiFile) == package);
  EXPECT_FALSE(std::filesystem::exists(part));
  const std::vector<Served> served = DownloadsServed(*server, kAudiFile, 1);
  ASSERT_EQ(served.size(), 1u) << server->log();
  EXPECT_EQ(served[0].status, 206);
  EXPECT_EQ(served[0].first, kept.size());
  EXPECT_EQ(served[0].sent, package.size() - kept.size());
}

TEST_F(UpdateEngineTest, MissingPackageFailsAndTheNextOneInstalls) {
  MakePackage(packages, "Audi", "V1.10", "EN");
  StartServer();
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(LoginAndList(engine, recorder));
  QueueOnly(engine,
            {TaskItem{"ghost", "V1.00", "EN", "", 1}, TaskItem{"audi", "V1.10", "EN", "", 2}});
  ASSERT_TRUE(RunTransfers(engine, recorder));
  EXPECT_EQ(RowCodes(recorder, 2), (std::vector<int64_t>{ITEM_DOWNLOADING, ITEM_DOWNLOADED,
                                                         ITEM_INSTALLING, ITEM_INSTALLED}));
  EXPECT_EQ(Drain(engine.failedQueue).size(), 1u);
}

TEST_F(UpdateEngineTest, DamagedHeaderFailsInstallAndTheNextOneInstalls) {
  const auto bad = MakePackage(packages, "Audi", "V1.10", "EN");
  MakePackage(packages, "Citroen", "V1.00", "EN");
  // Flip a byte of the checksummed part: the magic stays, the checksum fails.
  std::string bytes = ReadBytes(bad);
  bytes[10] = static_cast<char>(bytes[10] ^ 0x5A);
  WriteFile(bad, bytes);
  StartServer();
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(LoginAndList(engine, recorder));
  QueueOnly(engine,
            {TaskItem{"audi", "V1.10", "EN", "", 1}, TaskItem{"citroen", "V1.00", "EN", "", 2}});
  ASSERT_TRUE(RunTransfers(engine, recorder));
  EXPECT_EQ(RowCodes(recorder, 1), (std::vector<int64_t>{ITEM_DOWNLOADING, ITEM_DOWNLOADED,
                                                         ITEM_INSTALLING, ITEM_INSTALL_FAILED}));
  EXPECT_EQ(RowCodes(recorder, 2), (std::vector<int64_t>{ITEM_DOWNLOADING, ITEM_DOWNLOADED,
                                                         ITEM_INSTALLING, ITEM_INSTALLED}));
  EXPECT_FALSE(std::filesystem::exists(medium->VelmoraFolder() / "Vehicles" / "Audi" / "V1.10"));
  EXPECT_EQ(ReadBytes(program / "DownLoad" / "UpdateInfo.txt"), Utf16Entry("citroen_V1.00_EN.Zip"));
}

TEST_F(UpdateEngineTest, PulledMediumFailsTheInstallAndGetsNothing) {
  MakePackage(packages, "Audi", "V1.10", "EN");
  StartServer();
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(LoginAndList(engine, recorder));
  QueueOnly(engine, {TaskItem{"audi", "V1.10", "EN", "", 1}});
  ASSERT_TRUE(engine.StartDownloads());
  ASSERT_TRUE(recorder.WaitForMessage(WM_NET_DOWNLOADS_DONE));
  // The card goes; its mount point stays behind as an empty folder.
  std::filesystem::remove_all(medium->root());
  std::filesystem::create_directories(medium->root());
  ASSERT_TRUE(engine.StartInstalls());
  engine.SignalInstallEnd();
  ASSERT_TRUE(recorder.WaitForMessage(WM_NET_INSTALLS_DONE));
  EXPECT_EQ(RowCodes(recorder, 1), (std::vector<int64_t>{ITEM_DOWNLOADING, ITEM_DOWNLOADED,
                                                         ITEM_INSTALLING, ITEM_INSTALL_FAILED}));
  EXPECT_TRUE(std::filesystem::is_empty(medium->root()));
}

TEST_F(UpdateEngineTest, EmptyPendingQueueEndsWithDownloadsDoneOnly) {
  StartServer();
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(LoginAndList(engine, recorder));
  const size_t before = recorder.seen.size();
  ASSERT_TRUE(engine.StartDownloads());
  ASSERT_TRUE(recorder.WaitForMessage(WM_NET_DOWNLOADS_DONE));
  EXPECT_TRUE(recorder.QuietFor(300));
  EXPECT_EQ(recorder.seen.size(), before + 1);
}

TEST_F(UpdateEngineTest, InstallLogThatCannotBeCreatedEndsTheInstallWorkerFirst) {
  StartServer();
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(LoginAndList(engine, recorder));
  std::filesystem::create_directories(program / "DownLoad" / "UpdateInfo.txt");
  engine.downloadedQueue.Push(TaskItem{"audi", "V1.10", "EN", "audi_V1.10_EN.Zip", 1});
  ASSERT_TRUE(engine.StartInstalls());
  ASSERT_TRUE(recorder.WaitForMessage(WM_NET_INSTALLS_DONE));
  EXPECT_TRUE(recorder.Of(WM_NET_ITEM_STATUS).empty());
  EXPECT_FALSE(engine.IsInstallRunning());
  // A later start runs a new worker.
  std::filesystem::remove(program / "DownLoad" / "UpdateInfo.txt");
  ASSERT_TRUE(engine.StartInstalls());
  engine.SignalInstallEnd();
  ASSERT_TRUE(recorder.WaitForMessage(WM_NET_INSTALLS_DONE));
  // The package file is missing: the item fails to install.
  EXPECT_EQ(RowCodes(recorder, 1), (std::vector<int64_t>{ITEM_INSTALLING, ITEM_INSTALL_FAILED}));
}

// The download worker's last push and the end event land between the install
// worker's empty Take and its look at the event: the package is still taken.
TEST_F(UpdateEngineTest, PackagePushedAndEndSignalledAfterAnEmptyTakeIsInstalled) {
  StartServer();
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(LoginAndList(engine, recorder));
  std::atomic<bool> armed{false};
  engine.downloadedQueue.SetEmptyTakeHook([&] {
    if (!armed.exchange(false)) return;
    engine.downloadedQueue.Push(TaskItem{"gone", "V1", "EN", "gone_V1_EN.Zip", 7});
    engine.SignalInstallEnd();
  });
  ASSERT_TRUE(engine.StartInstalls());
  armed.store(true);
  engine.downloadedQueue.Wake();  // the idle worker looks at its queue again
  ASSERT_TRUE(recorder.WaitForMessage(WM_NET_INSTALLS_DONE));
  EXPECT_EQ(RowCodes(recorder, 7), (std::vector<int64_t>{ITEM_INSTALLING, ITEM_INSTALL_FAILED}));
  EXPECT_TRUE(engine.downloadedQueue.IsEmpty());
  EXPECT_FALSE(armed.load());
}

// The same race left to the scheduler, for the thread checkers: a waker keeps the
// idle worker passing through its loop while each run pushes one package
// (missing on disk, so it fails fast) and signals the end at once: the package
// must be taken in every run, and the queue left empty.
TEST_F(UpdateEngineTest, PackagePushedRightBeforeTheEndIsNeverLeftQueued) {
  StartServer();
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(LoginAndList(engine, recorder));
  std::minstd_rand random(12345);
  for (int32_t run = 0; run < 400; ++run) {
    ASSERT_TRUE(engine.StartInstalls());
    std::atomic<bool> stop{false};
    std::thread waker([&] {
      while (!stop.load()) engine.downloadedQueue.Wake();
    });
    // Land the push at a different moment of the worker's loop each time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 300);
    while (std::chrono::steady_clock::now() < until) {
    }
    engine.downloadedQueue.Push(TaskItem{"gone", "V1", "EN", "gone_V1_EN.Zip", run});
    engine.SignalInstallEnd();
    const bool ended = recorder.WaitForMessage(WM_NET_INSTALLS_DONE);
    stop.store(true);
    waker.join();
    ASSERT_TRUE(ended) << "run " << run;
    ASSERT_EQ(RowCodes(recorder, run), (std::vector<int64_t>{ITEM_INSTALLING, ITEM_INSTALL_FAILED}))
        << "run " << run;
    ASSERT_TRUE(engine.downloadedQueue.IsEmpty()) << "run " << run;
  }
}

// A FIFO where the package is written would take the first 64 KiB and then
// block the download for ever; it fails that package instead.
TEST_F(UpdateEngineTest, FifoInThePlaceOfThePackageFailsItsDownload) {
  MakePackage(packages, "Audi", "V1.10", "EN", 300'000);
  StartServer();
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(LoginAndList(engine, recorder));
  ASSERT_EQ(::mkfifo((program / "DownLoad" / "audi_V1.10_EN.Zip.part").c_str(), 0644), 0);
  QueueOnly(engine, {TaskItem{"audi", "V1.10", "EN", "", 1}});
  ASSERT_TRUE(engine.StartDownloads());
  ASSERT_TRUE(recorder.WaitForMessage(WM_NET_DOWNLOADS_DONE));
  const std::vector<int64_t> codes = RowCodes(recorder, 1);
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), ITEM_DOWNLOAD_FAILED);
  EXPECT_EQ(engine.failedQueue.Size(), 1u);
  EXPECT_TRUE(engine.downloadedQueue.IsEmpty());
}

TEST_F(UpdateEngineTest, IdleInstallWorkerWaitsForLateWork) {
  MakePackage(packages, "Audi", "V1.10", "EN");
  StartServer();
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(LoginAndList(engine, recorder));
  ASSERT_TRUE(engine.StartInstalls());
  EXPECT_TRUE(recorder.QuietFor(700));
  EXPECT_TRUE(engine.IsInstallRunning());
  QueueOnly(engine, {TaskItem{"audi", "V1.10", "EN", "", 4}});
  ASSERT_TRUE(engine.StartDownloads());
  ASSERT_TRUE(recorder.WaitFor(WM_NET_ITEM_STATUS, ITEM_INSTALLED));
  engine.SignalInstallEnd();
  ASSERT_TRUE(recorder.WaitForMessage(WM_NET_INSTALLS_DONE));
}

TEST_F(UpdateEngineTest, StopTransfersMidDownloadPostsNothingMore) {
  MakePackage(packages, "Audi", "V1.10", "EN", 3'000'000);
  StartServer({"--fault", "trickle=100000"});
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(LoginAndList(engine, recorder));
  QueueOnly(engine,
            {TaskItem{"audi", "V1.10", "EN", "", 1}, TaskItem{"audi", "V1.10", "EN", "", 2}});
  ASSERT_TRUE(StartTransfers(engine, recorder));
  ASSERT_TRUE(recorder.WaitForMessage(WM_NET_DOWNLOAD_SIZE));
  EXPECT_TRUE(engine.StopTransfers());
  EXPECT_FALSE(engine.IsDownloadRunning());
  EXPECT_FALSE(engine.IsInstallRunning());
  EXPECT_TRUE(recorder.QuietFor(2500));
  EXPECT_TRUE(engine.downloadedQueue.IsEmpty());
  EXPECT_TRUE(engine.failedQueue.IsEmpty());
  // The second item was never taken.
  EXPECT_EQ(engine.pendingQueue.Size(), 1u);
  // Only a complete package carries its name.
  EXPECT_FALSE(std::filesystem::exists(program / "DownLoad" / "audi_V1.10_EN.Zip"));
  // A new run works on the same engine.
  engine.pendingQueue.Clear();
  ASSERT_TRUE(engine.StartDownloads());
  ASSERT_TRUE(recorder.WaitForMessage(WM_NET_DOWNLOADS_DONE));
}

TEST_F(UpdateEngineTest, StopLoginMidListPostsNothingMore) {
  MakePackage(packages, "Audi", "V1.10", "EN");
  StartServer({"--fault", "stall-list-after=5"});
  Recorder recorder;
  EngineSettings settings = Settings();
  settings.stallTime = std::chrono::seconds(100);
  UpdateEngine engine(settings);
  ASSERT_TRUE(engine.StartLogin(Login(), recorder.target));
  ASSERT_TRUE(recorder.WaitFor(WM_NET_LOGIN_STATUS, NET_LIST_REQUESTED));
  EXPECT_TRUE(engine.StopLogin());
  EXPECT_FALSE(engine.IsListRunning());
  EXPECT_TRUE(recorder.QuietFor(2500));
  EXPECT_TRUE(engine.pendingQueue.IsEmpty());
}

TEST_F(UpdateEngineTest, StopLoginDuringASlowLoginPostsNothing) {
  StartServer({"--fault", "slow-login=3000"});
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(engine.StartLogin(Login(), recorder.target));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(engine.StopLogin());
  EXPECT_TRUE(recorder.QuietFor(4000));
  EXPECT_TRUE(recorder.seen.empty());
}

TEST_F(UpdateEngineTest, DestroyingTheEngineMidTransferIsSafe) {
  MakePackage(packages, "Audi", "V1.10", "EN", 3'000'000);
  StartServer({"--fault", "trickle=100000"});
  Recorder recorder;
  {
    UpdateEngine engine(Settings());
    ASSERT_TRUE(LoginAndList(engine, recorder));
    QueueOnly(engine, {TaskItem{"audi", "V1.10", "EN", "", 1}});
    ASSERT_TRUE(StartTransfers(engine, recorder));
    ASSERT_TRUE(recorder.WaitForMessage(WM_NET_DOWNLOAD_SIZE));
  }
  EXPECT_TRUE(recorder.QuietFor(1000));
}

TEST_F(UpdateEngineTest, StoppedWorkersAreTrackedUntilTheyEnd) {
  MakePackage(packages, "Audi", "V1.10", "EN", 3'000'000);
  StartServer({"--fault", "trickle=100000"});
  Recorder recorder;
  UpdateEngine engine(Settings());
  EXPECT_TRUE(engine.AllWorkersEnded());
  ASSERT_TRUE(LoginAndList(engine, recorder));
  QueueOnly(engine, {TaskItem{"audi", "V1.10", "EN", "", 1}});
  ASSERT_TRUE(StartTransfers(engine, recorder));
  ASSERT_TRUE(recorder.WaitForMessage(WM_NET_DOWNLOAD_SIZE));
  EXPECT_FALSE(engine.AllWorkersEnded());
  EXPECT_TRUE(engine.StopTransfers());
  // Stopped workers leave their slots at once but end in their own time; the
  // idle install worker and the cancelled download end promptly.
  EXPECT_TRUE(Eventually([&] { return engine.AllWorkersEnded(); }));
  EXPECT_FALSE(engine.IsStoppedInstallRunning());
}

// Each worker's last message is its end, after a stop too; once all three
// have come, the engine has nothing left running, so no one needs to poll it.
TEST_F(UpdateEngineTest, StoppedWorkersPostTheirEnd) {
  MakePackage(packages, "Audi", "V1.10", "EN", 3'000'000);
  StartServer({"--fault", "trickle=100000"});
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(LoginAndList(engine, recorder));
  QueueOnly(engine, {TaskItem{"audi", "V1.10", "EN", "", 1}});
  ASSERT_TRUE(StartTransfers(engine, recorder));
  ASSERT_TRUE(recorder.WaitForMessage(WM_NET_DOWNLOAD_SIZE));
  EXPECT_LE(recorder.ended, 1);  // the list worker's at most
  EXPECT_TRUE(engine.StopTransfers());
  while (recorder.ended < 3) ASSERT_TRUE(recorder.WaitForMessage(WM_NET_WORKER_ENDED, 10000));
  EXPECT_TRUE(engine.AllWorkersEnded());
  EXPECT_FALSE(engine.IsStoppedInstallRunning());
  EXPECT_TRUE(recorder.QuietFor(500));
  EXPECT_EQ(recorder.ended, 3);
}

TEST_F(UpdateEngineTest, StartLoginNeedsAView) {
  UpdateEngine engine(Settings());
  EXPECT_FALSE(engine.StartLogin(Login(), nullptr));
  EXPECT_FALSE(engine.IsListRunning());
}

}  // namespace
}  // namespace zantor::test
