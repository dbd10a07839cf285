// The sizes of the packages asked before a run, from the real
// updatezantor-server on 127.0.0.1, and the download worker's own check of
// the card's room when a size was not known before.
#include "online/package_sizes.h"

#include <gtest/gtest.h>

#include "core/size_text.h"
#include "engine_fixture.h"
#include "online/download_cache_record.h"
#include "platform/volume.h"
#include "support/tmpfs_mount.h"

namespace zantor::test {
namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++count;
  return count;
}

TaskItem Item(const std::string& name, const std::string& version) {
  TaskItem item;
  item.name = name;
  item.version = version;
  item.language = "EN";
  item.packageFile = PackageFileName(name, version, "EN");
  return item;
}

class PackageSizesTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    audiBytes = std::filesystem::file_size(MakePackage(packages, "Audi", "V1.10", "EN", 300'000));
    benzBytes = std::filesystem::file_size(MakePackage(packages, "Benz", "V9.10", "EN"));
  }
  uint64_t audiBytes = 0;
  uint64_t benzBytes = 0;
};

struct ServerCase {
  const char* name;
  const char* fault;  // empty: none
  bool bodyStarted;   // the server began to send the package (and was cut off)
};

class PackageSizesFromTheServer : public PackageSizesTest,
                                  public ::testing::WithParamInterface<ServerCase> {};

// Whether the server answers the range or ignores it, the size comes from
// its headers; a package it does not have, or a refusal, has none.
TEST_P(PackageSizesFromTheServer, AreTheServersFiguresAndFetchNoPackage) {
  const ServerCase& c = GetParam();
  if (*c.fault != '\0') {
    StartServer({"--fault", c.fault});
  } else {
    StartServer();
  }
  const std::vector<std::optional<uint64_t>> sizes = PackageSizes(
      Settings(), {Item("audi", "V1.10"), Item("nothere", "V1.00"), Item("benz", "V9.10")});
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], audiBytes);
  EXPECT_EQ(sizes[1], std::nullopt);
  EXPECT_EQ(sizes[2], benzBytes);
  // Each request is logged once its reply is sent: all of them once it ends.
  EXPECT_EQ(server->Stop(), 0);
  const std::string log = server->log();
  if (!c.bodyStarted) {
    EXPECT_EQ(Count(log, "past the end, sent 0 bytes"), 2u) << log;
    EXPECT_EQ(Count(log, "200 download"), 0u) << log;
  }
  // Nothing was written anywhere.
  EXPECT_FALSE(std::filesystem::exists(program / "DownLoad"));
}

const ServerCase kServerCases[] = {
    {"range", "", false},
    {"ignored_range", "ignore-range", true},
    {"misplaced_range", "misplaced-range", true},
};

INSTANTIATE_TEST_SUITE_P(Replies, PackageSizesFromTheServer, ::testing::ValuesIn(kServerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PackageSizesTest, ARefusingServerOrNoServerGivesNoSizes) {
  StartServer({"--fault", "download-status=503"});
  EXPECT_EQ(PackageSizes(Settings(), {Item("audi", "V1.10")}),
            std::vector<std::optional<uint64_t>>{std::nullopt});
  server.reset();
  EXPECT_EQ(PackageSizes(Settings(), {Item("audi", "V1.10")}),
            std::vector<std::optional<uint64_t>>{std::nullopt});
}

// A complete package an earlier run left in the DownLoad folder gives its
// own size without a question; one whose record names another size is asked for.
TEST_F(PackageSizesTest, AKeptCompletePackageIsNotAskedFor) {
  StartServer();
  const std::filesystem::path folder = program / "DownLoad";
  std::filesystem::create_directories(folder);
  const std::string kept = (folder / "benz_V9.10_EN.Zip").string();
  const std::string bytes = ReadBytes(packages / "Benz_V9.10_EN.zip");
  WriteFile(kept, bytes);
  const std::optional<DownloadRecord> record = HashFile(kept);
  ASSERT_TRUE(record);
  ASSERT_TRUE(WriteDownloadRecord(kept, *record));
  // The audi file is cut: its record names the whole.
  const std::string cut = (folder / "audi_V1.10_EN.Zip").string();
  WriteFile(cut, ReadBytes(packages / "Audi_V1.10_EN.zip"));
  const std::optional<DownloadRecord> whole = HashFile(cut);
  ASSERT_TRUE(whole);
  ASSERT_TRUE(WriteDownloadRecord(cut, *whole));
  WriteFile(cut, ReadBytes(packages / "Audi_V1.10_EN.zip").substr(0, 1000));

  const auto sizes = PackageSizes(Settings(), {Item("audi", "V1.10"), Item("benz", "V9.10")});
  EXPECT_EQ(sizes[0], audiBytes);
  EXPECT_EQ(sizes[1], bytes.size());
  EXPECT_EQ(server->Stop(), 0);
  const std::string log = server->log();
  EXPECT_EQ(Count(log, "download audi_V1.10_EN.Zip"), 1u) << log;
  EXPECT_EQ(Count(log, "download benz_V9.10_EN.Zip"), 0u) << log;
}

TEST(TooSmallText, NamesBothFiguresOnlyWhenThePackagesDoNotFit) {
  const std::string form = "need %1, free %2";
  EXPECT_EQ(TooSmallText(form, 2'000'000, 1'000'000),
            "need " + SizeText(uint64_t{2'000'000}) + ", free " + SizeText(uint64_t{1'000'000}));
  EXPECT_EQ(TooSmallText(form, 1'000'000, 1'000'000), "");
  EXPECT_EQ(TooSmallText(form, 0, 0), "");
  // Unknown free space refuses nothing.
  EXPECT_EQ(TooSmallText(form, 2'000'000, std::nullopt), "");
}

// A size not asked for before the run: the download worker compares the
// server's length with the card's free space before a byte is written, and
// gives the package up at once with that reason.
TEST_F(PackageSizesTest, TheDownloadWorkerGivesUpAPackageTheCardCannotTake) {
  TmpfsMount card(256 << 10);
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  medium = std::make_unique<Medium>(card.path());
  medium->WriteConfig(kSerial, "en", "V02.10");
  medium->AddVehicle("Audi", "V1.00", {"en"});
  StartServer();
  UpdateEngine engine(Settings());
  Recorder recorder;
  ASSERT_TRUE(LoginAndList(engine, recorder));
  engine.pendingQueue.Clear();
  TaskItem audi = Item("audi", "V1.10");
  audi.row = 0;
  engine.pendingQueue.Push(audi);
  const std::optional<uint64_t> free = FreeBytes(card.path());
  ASSERT_TRUE(free && *free < audiBytes);
  ASSERT_TRUE(engine.StartDownloads(recorder.target));
  ASSERT_TRUE(engine.StartInstalls());
  ASSERT_TRUE(recorder.WaitFor(WM_NET_ITEM_STATUS, ITEM_DOWNLOAD_FAILED));
  ASSERT_TRUE(recorder.WaitForMessage(WM_NET_DOWNLOADS_DONE));
  const Reason why = recorder.DownloadReasonOf(0);
  EXPECT_EQ(why.id, reason_text::kCardTooSmall);
  EXPECT_EQ(English(why), "the card has " + SizeText(*free) +
                              " free, too little for the package of " + SizeText(audiBytes));
  // One attempt: another could not end better.
  size_t attempts = 0;
  for (const auto& [code, row] : recorder.Of(WM_NET_ITEM_STATUS)) {
    if (code == ITEM_DOWNLOADING) ++attempts;
  }
  EXPECT_EQ(attempts, 1u);
  EXPECT_FALSE(std::filesystem::exists(program / "DownLoad" / "audi_V1.10_EN.Zip.part"));
  EXPECT_FALSE(std::filesystem::exists(program / "DownLoad" / "audi_V1.10_EN.Zip"));
  EXPECT_FALSE(std::filesystem::exists(medium->VelmoraFolder() / "Vehicles" / "Audi" / "V1.10"));
  engine.SignalInstallEnd();
  EXPECT_TRUE(recorder.WaitForMessage(WM_NET_INSTALLS_DONE));
}

}  // namespace
}  // namespace zantor::test
