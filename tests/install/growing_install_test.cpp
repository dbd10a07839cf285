// Installing a package while it is still being written, onto a tmpfs card:
// the card is written before the package is whole, yet nothing shows on it
// (no file under its own name, no journal entry) until all of it checked out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/leftover_sweep.h"
#include "core/medium_journal.h"
#include "install/growing_file.h"
#include "install/installer.h"
#include "package_fixture.h"
#include "support/medium.h"
#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::ReadBytes;
using test::TempDir;
using test::TreeFiles;
using test::WriteBytes;
using Files = std::vector<std::pair<std::string, std::string>>;

const char kTitleConfig[] = "[VER_INFO]\r\ntitle=Benz\r\n";

// A download into `<package>.part`: written in pieces, held before its last
// bytes until released, then renamed to the package's name and ended.
class Download {
 public:
  Download(fs::path package, std::string bytes, size_t held)
      : package_(std::move(package)),
        bytes_(std::move(bytes)),
        held_(std::min(held, bytes_.size())),
        file_(package_.string() + ".part") {
    WriteBytes(file_.path(), "");
  }
  ~Download() {
    Release();
    if (thread_.joinable()) thread_.join();
  }
  GrowingFile& file() { return file_; }
  // `upTo`: a cut after that many bytes; `whole` the download's own verdict.
  void Start(size_t upTo = SIZE_MAX, bool whole = true) {
    thread_ = std::thread([this, upTo, whole] {
      const int fd = ::open(file_.path().c_str(), O_WRONLY | O_CLOEXEC);
      const size_t end = std::min(upTo, bytes_.size());
      const size_t gate = bytes_.size() - held_;
      size_t done = 0;
      bool ok = fd >= 0;
      while (ok && done < end) {
        if (done == gate) {
          std::unique_lock lock(mutex_);
          released_.wait(lock, [this] { return release_; });
        }
        size_t piece = std::min<size_t>(64 << 10, end - done);
        if (done < gate) piece = std::min(piece, gate - done);
        ok = ::write(fd, bytes_.data() + done, piece) == static_cast<ssize_t>(piece);
        done += piece;
        file_.Grown(done);
      }
      if (fd >= 0) ::close(fd);
      const bool complete = ok && done == bytes_.size() && whole;
      if (complete) fs::rename(file_.path(), package_);
      file_.End(complete, package_);
    });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    release_ = true;
    released_.notify_all();
  }
  bool released() {
    std::lock_guard lock(mutex_);
    return release_;
  }

 private:
  fs::path package_;
  std::string bytes_;
  size_t held_;
  GrowingFile file_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  std::thread thread_;
};

bool IsCopy(const std::string& path) {
  return fs::path(path).filename().string().starts_with(".uzcopy-");
}

bool HasStreamMark(const fs::path& root) {
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().filename().string().starts_with("UpdateZantor.stream.")) return true;
  }
  return false;
}

class GrowingInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!card_.ok()) GTEST_SKIP() << card_.skipReason();
    medium_.emplace(card_.path());
    medium_->WriteConfig("OLDSERIAL", "en", "V01.00");
    medium_->AddVehicle("BENZ", "V09.00", {"en"});
    fs::create_directories(tmp_);
    fs::create_directories(downloads_);
    before_ = TreeFiles(card_.path());
    files_ = {{"Vehicles/BENZ/V10.00/diag.bin", "new diag"}};
    for (int i = 0; i < 12; ++i) {
      files_.emplace_back("Vehicles/BENZ/V10.00/data/f" + std::to_string(i) + ".bin",
                          test::RandomBytes(200 << 10, static_cast<uint32_t>(i)));
    }
    packed_ =
        ReadBytes(test::PackFiles(files_, dir_.path() / "packed.zip", "en", "Benz", kTitleConfig));
  }

  CardTarget Card() const { return OpenCardTarget(card_.path(), "ZT0123456789"); }
  InstallVariant Variant() const {
    InstallVariant variant;
    variant.marker = "/zuvuvodora";
    return variant;
  }
  // Nothing of the package shows, and nothing of the run is left.
  void ExpectCardAsItWas() {
    EXPECT_EQ(TreeFiles(card_.path()), before_);
    EXPECT_FALSE(HasStreamMark(card_.path()));
  }

  test::TmpfsMount card_{64 << 20};
  TempDir dir_;
  fs::path tmp_ = dir_.path() / "tmp";
  test::ScopedTmpdir tmpdir_{tmp_};
  fs::path downloads_ = dir_.path() / "DownLoad";
  fs::path package_ = downloads_ / "BENZ_V10.00_EN.zip";
  std::optional<test::Medium> medium_;
  Files before_;
  Files files_;
  std::string packed_;
};

// The card gets its first file while the package is still arriving, under a
// name of our own, with the card marked for the sweep and no journal entry;
// once the package is whole it is installed as any other.
TEST_F(GrowingInstallTest, TheCardIsWrittenBeforeThePackageIsWhole) {
  Download download(package_, packed_, 100 << 10);
  InstallVariant variant = Variant();
  bool seenBeforeWhole = false;
  variant.onFileCopied = [&](int64_t) {
    if (download.released()) return;
    const Files now = TreeFiles(card_.path());
    const size_t copies = static_cast<size_t>(
        std::count_if(now.begin(), now.end(), [](const auto& f) { return IsCopy(f.first); }));
    Files finals = now;
    std::erase_if(finals, [](const auto& f) {
      return IsCopy(f.first) || f.first.starts_with("UpdateZantor.stream.");
    });
    seenBeforeWhole = copies > 0 && finals == before_ && HasStreamMark(card_.path()) &&
                      !fs::exists(JournalPath(card_.path())) &&
                      download.file().present() < packed_.size();
    download.Release();
  };
  download.Start();
  InstallFailure failure;
  ASSERT_EQ(InstallGrowingPackage(download.file(), Card(), variant, &failure),
            GrowingInstall::kDone);
  EXPECT_EQ(failure.error, InstallError::kNone);
  EXPECT_TRUE(seenBeforeWhole);
  const fs::path velmora = card_.path() / "Velmora";
  for (const auto& [path, data] : files_) {
    EXPECT_EQ(ReadBytes(velmora / path), data) << path;
  }
  EXPECT_TRUE(fs::exists(velmora / "Vehicles/BENZ/V10.00/cfg_EN.ini"));
  EXPECT_FALSE(fs::exists(JournalPath(card_.path())));
  EXPECT_FALSE(HasStreamMark(card_.path()));
  for (const auto& [path, data] : TreeFiles(card_.path())) EXPECT_FALSE(IsCopy(path)) << path;
}

// Packages that do not arrive whole, or turn out other than the stream made
// of them, leave the card as it was.
TEST_F(GrowingInstallTest, FaultsLeaveTheCardAsItWas) {
  struct Case {
    std::string what;
    std::function<bool(std::string&)> change;
    size_t upTo;
    bool whole;
    GrowingInstall expected;
  };
  const std::vector<Case> cases = {
      {"a byte flipped in the body",
       [](std::string& b) { return test::FlipAfter(b, "data/f7.bin", 5000); }, SIZE_MAX, true,
       GrowingInstall::kFallBack},
      {"a cut download", [](std::string&) { return true; }, 1 << 20, false,
       GrowingInstall::kNotWhole},
      {"a download that failed its own check", [](std::string&) { return true; }, SIZE_MAX, false,
       GrowingInstall::kNotWhole},
      {"a directory that disagrees",
       [](std::string& b) { return test::PatchCentralSize(b, "Vehicles/BENZ/V10.00/diag.bin", 3); },
       SIZE_MAX, true, GrowingInstall::kFallBack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = packed_;
    ASSERT_TRUE(c.change(bytes));
    fs::remove(package_);
    Download download(package_, bytes, 0);
    download.Start(c.upTo, c.whole);
    InstallFailure failure;
    EXPECT_EQ(InstallGrowingPackage(download.file(), Card(), Variant(), &failure), c.expected);
    ExpectCardAsItWas();
    if (c.expected == GrowingInstall::kFallBack) {
      // The whole-package path names what is wrong with it.
      EXPECT_FALSE(InstallPackage(package_, Card(), Variant(), &failure));
      EXPECT_NE(failure.error, InstallError::kNone);
      ExpectCardAsItWas();
    }
  }
}

// A stop while the package streams takes away what reached the card.
TEST_F(GrowingInstallTest, AStopMidStreamLeavesNothing) {
  Download download(package_, packed_, packed_.size() / 2);
  InstallVariant variant = Variant();
  std::atomic<bool> stop{false};
  variant.cancelled = [&] { return stop.load(); };
  variant.onFileCopied = [&](int64_t) { stop = true; };
  download.Start();
  InstallFailure failure;
  EXPECT_EQ(InstallGrowingPackage(download.file(), Card(), variant, &failure),
            GrowingInstall::kCancelled);
  EXPECT_EQ(failure.error, InstallError::kCancelled);
  download.Release();
  ExpectCardAsItWas();
}

// A process killed while copies of a streaming package stand on the card
// leaves no file under its own name and no journal entry; the next run's
// sweep takes the copies and the mark.
TEST_F(GrowingInstallTest, AKillDuringTheStreamedCopyIsSweptByTheNextRun) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    Download download(package_, packed_, packed_.size() / 2);
    InstallVariant variant = Variant();
    int copied = 0;
    variant.onFileCopied = [&](int64_t) {
      if (++copied != 3) return;
      const char byte = 1;
      [[maybe_unused]] const ssize_t n = ::write(ready[1], &byte, 1);
      for (;;) ::pause();  // killed here
    };
    download.Start();
    InstallGrowingPackage(download.file(), Card(), variant);
    ::_exit(1);
  }
  ASSERT_GT(child, 0);
  ::close(ready[1]);
  char byte = 0;
  const ssize_t got = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(got, 1) << "the streamed copy never got under way";

  Files finals = TreeFiles(card_.path());
  const size_t all = finals.size();
  std::erase_if(finals, [](const auto& f) { return IsCopy(f.first); });
  EXPECT_GE(all - finals.size(), 3u);
  EXPECT_TRUE(HasStreamMark(card_.path()));
  std::erase_if(finals, [](const auto& f) { return f.first.starts_with("UpdateZantor.stream."); });
  EXPECT_EQ(finals, before_);
  EXPECT_FALSE(fs::exists(JournalPath(card_.path())));

  // The next run opens the card: that sweeps.
  const CardTarget card = Card();
  ExpectCardAsItWas();
  fs::remove(package_.string() + ".part");
  fs::remove(package_);
  WriteBytes(package_, packed_);
  InstallFailure failure;
  ASSERT_TRUE(InstallPackage(package_, card, Variant(), &failure));
  EXPECT_EQ(ReadBytes(card_.path() / "Velmora/Vehicles/BENZ/V10.00/diag.bin"), "new diag");
}

}  // namespace
}  // namespace zantor
