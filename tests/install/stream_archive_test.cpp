// The streamed pass over a package that is still being written, and its
// check against the central directory once the package is whole.
#include "install/stream_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "package_fixture.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::HeaderBytes;
using test::PythonZip;
using test::ReadBytes;
using test::TempDir;
using test::TreeFiles;
using test::WriteBytes;
using test::ZipEntry;
using Files = std::vector<std::pair<std::string, std::string>>;

// Writes `bytes` into the growing file in pieces, as a download would.
// Before the last `held` bytes it waits for `release` (if set).
class Writer {
 public:
  Writer(GrowingFile& file, std::string bytes, size_t held = 0)
      : file_(file), bytes_(std::move(bytes)), held_(std::min(held, bytes_.size())) {
    // The partial file is there before anyone is told of it.
    WriteBytes(file_.path(), "");
  }
  ~Writer() {
    Release();
    if (thread_.joinable()) thread_.join();
  }
  // `whole`: how the writer ends; `upTo` how many bytes it writes at all.
  void Start(bool whole, size_t upTo = SIZE_MAX) {
    thread_ = std::thread([this, whole, upTo] {
      const int fd = ::open(file_.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const size_t end = std::min(upTo, bytes_.size());
      size_t done = 0;
      while (done < end) {
        if (done == bytes_.size() - held_ && held_ > 0) {
          std::unique_lock lock(mutex_);
          released_.wait(lock, [this] { return release_; });
        }
        size_t piece = std::min<size_t>(4096, end - done);
        if (done < bytes_.size() - held_) piece = std::min(piece, bytes_.size() - held_ - done);
        ASSERT_EQ(::write(fd, bytes_.data() + done, piece), static_cast<ssize_t>(piece));
        done += piece;
        file_.Grown(done);
      }
      ::close(fd);
      file_.End(whole, file_.path());
    });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    release_ = true;
    released_.notify_all();
  }

 private:
  GrowingFile& file_;
  std::string bytes_;
  size_t held_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  std::thread thread_;
};

class StreamArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(target_); }
  StreamResult Stream(GrowingFile& file, const std::function<bool()>& cancelled = {}) {
    return StreamArchive(file, target_, files_, hooks_, cancelled);
  }
  TempDir dir_;
  fs::path target_ = dir_.path() / "out";
  std::vector<ArchiveFile> files_;
  StreamHooks hooks_;
};

// The first file comes out while the rest of the package is still to come,
// and the whole archive checks out against its directory.
TEST_F(StreamArchiveTest, FilesComeOutBeforeTheFileIsWhole) {
  const Files content = {{"Vehicles/Benz/V10.00/diag.bin", test::RandomBytes(300000, 1)},
                         {"Vehicles/Benz/V10.00/data/a.bin", test::TextBytes(500000, 2)},
                         {"Vehicles/Benz/V10.00/data/b.bin", test::RandomBytes(70000, 3)}};
  const fs::path packed = test::PackFiles(content, dir_.path() / "benz.zip");
  const std::string bytes = ReadBytes(packed);
  GrowingFile file(dir_.path() / "benz.zip.part");
  // The writer holds back the last bytes until the first file is out.
  Writer writer(file, bytes, 2000);
  bool firstBeforeEnd = false;
  hooks_.fileOut = [&](size_t index, const std::string& path) {
    EXPECT_EQ(path, files_[index].path);
    if (index == 0) {
      firstBeforeEnd = file.present() < bytes.size();
      writer.Release();
    }
  };
  uint64_t unpacked = 0;
  hooks_.onBytes = [&](uint64_t piece) { unpacked += piece; };
  writer.Start(true);
  const StreamResult result = Stream(file);
  ASSERT_EQ(result.outcome, StreamOutcome::kWhole);
  EXPECT_TRUE(firstBeforeEnd);
  ASSERT_TRUE(file.WaitWhole({}));
  EXPECT_TRUE(DirectoryAgrees(file.finalPath(), result));
  Files sorted = content;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_TRUE(TreeFiles(target_) == sorted);
  ASSERT_EQ(files_.size(), content.size());
  EXPECT_EQ(unpacked, 870000u);
}

// Archives written by another tool stream too, folders and "./" included.
TEST_F(StreamArchiveTest, PythonArchiveWithFolders) {
  const std::string bytes = HeaderBytes() + PythonZip({{"./", ""},
                                                       {"Vehicles/", ""},
                                                       {"Vehicles/Benz/a.txt", "alpha", false},
                                                       {"Vehicles/Benz/b.txt", "beta beta"}});
  WriteBytes(dir_.path() / "p.zip", bytes);
  GrowingFile file(dir_.path() / "p.zip");
  file.Grown(bytes.size());
  file.End(true, file.path());
  const StreamResult result = Stream(file);
  ASSERT_EQ(result.outcome, StreamOutcome::kWhole);
  EXPECT_TRUE(DirectoryAgrees(file.path(), result));
  EXPECT_EQ(TreeFiles(target_),
            (Files{{"Vehicles/Benz/a.txt", "alpha"}, {"Vehicles/Benz/b.txt", "beta beta"}}));
}

// What the stream makes of a package that is damaged, cut, stopped, or holds
// what the streamed pass leaves to the whole-file path.
TEST_F(StreamArchiveTest, FaultsTable) {
  const std::string good =
      HeaderBytes() + PythonZip({{"Vehicles/Benz/a.bin", test::RandomBytes(40000, 4)},
                                 {"Vehicles/Benz/b.bin", test::TextBytes(90000, 5)}});
  struct Case {
    std::string what;
    std::function<bool(std::string&)> change;
    bool whole = true;       // how the writer ends
    size_t upTo = SIZE_MAX;  // the bytes it writes
    bool cancel = false;
    StreamOutcome expected;
  };
  std::vector<Case> cases = {
      {"a flipped data byte", [](std::string& b) { return test::FlipAfter(b, "b.bin", 400); }, true,
       SIZE_MAX, false, StreamOutcome::kFailed},
      {"a cut download", [](std::string&) { return true; }, false, 50000, false,
       StreamOutcome::kEnded},
      {"a stop", [](std::string&) { return true; }, false, 50000, true, StreamOutcome::kCancelled},
      {"a data descriptor",
       [](std::string& b) {
         // The flag of the first local header.
         const size_t at = b.find("PK\x03\x04");
         if (at == std::string::npos) return false;
         b[at + 6] = static_cast<char>(b[at + 6] | 0x8);
         return true;
       },
       true, SIZE_MAX, false, StreamOutcome::kFallBack},
      {"bytes between entries",
       [](std::string& b) {
         const size_t second = b.find("PK\x03\x04", b.find("PK\x03\x04") + 4);
         if (second == std::string::npos) return false;
         b.insert(second, "junk");
         return true;
       },
       true, SIZE_MAX, false, StreamOutcome::kFallBack},
      {"no package header",
       [](std::string& b) {
         b[0] = 'X';
         return true;
       },
       true, SIZE_MAX, false, StreamOutcome::kFallBack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target_);
    fs::create_directory(target_);
    std::string bytes = good;
    ASSERT_TRUE(c.change(bytes));
    GrowingFile file(dir_.path() / "c.zip.part");
    std::atomic<bool> stop{false};
    Writer writer(file, bytes);
    // A stopped run's writer never ends: the stop alone ends the wait.
    if (c.cancel) {
      std::thread([&file, &bytes, upTo = c.upTo] {
        WriteBytes(file.path(), std::string_view(bytes).substr(0, upTo));
        file.Grown(upTo);
      }).join();
    } else {
      writer.Start(c.whole, c.upTo);
    }
    hooks_.fileOut = [&](size_t, const std::string&) {
      if (c.cancel) stop = true;
    };
    const StreamResult result = Stream(file, [&] { return stop.load(); });
    EXPECT_EQ(result.outcome, c.expected);
    // Nothing that did not come out intact is left behind.
    for (const auto& [path, data] : TreeFiles(target_)) {
      EXPECT_NE(path, "Vehicles/Benz/b.bin") << "a damaged or cut file was left";
    }
    if (c.cancel) file.End(false);
  }
}

// Whole streamed passes whose directory tells another story.
TEST_F(StreamArchiveTest, DirectoryMustAgree) {
  const std::vector<ZipEntry> entries = {{"Vehicles/Benz/a.txt", "alpha"},
                                         {"Vehicles/Benz/b.txt", "beta beta"}};
  const std::string good = HeaderBytes() + PythonZip(entries);
  struct Case {
    std::string what;
    std::function<bool(std::string&)> change;
  };
  std::vector<Case> cases = {
      {"another size",
       [](std::string& b) { return test::PatchCentralSize(b, "Vehicles/Benz/b.txt", 3); }},
      {"another name",
       [](std::string& b) {
         // The name in the central directory record only (its second occurrence).
         const size_t at = b.find("b.txt", b.find("b.txt") + 1);
         if (at == std::string::npos) return false;
         b[at] = 'c';
         return true;
       }},
      {"shared data",
       [](std::string& b) {
         return test::ShareData(b, "Vehicles/Benz/b.txt", "Vehicles/Benz/a.txt");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target_);
    fs::create_directory(target_);
    std::string bytes = good;
    ASSERT_TRUE(c.change(bytes));
    WriteBytes(dir_.path() / "d.zip", bytes);
    GrowingFile file(dir_.path() / "d.zip");
    file.Grown(bytes.size());
    file.End(true, file.path());
    const StreamResult result = Stream(file);
    ASSERT_EQ(result.outcome, StreamOutcome::kWhole);
    EXPECT_FALSE(DirectoryAgrees(file.path(), result));
  }
}

}  // namespace
}  // namespace zantor
