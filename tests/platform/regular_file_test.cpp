/*
 * Checks that opening, reading and creating work on regular files, directly or through a link, and
 * refuse FIFOs, devices and folders. A table of functions puts one kind of thing at a path, and
 * the same calls are then made on each. Two more tests cover the read limit, the blocking mode and
 * truncation.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

struct PlaceCase {
  const char* what;
  std::function<void(const fs::path&)> make;  // puts something at the path
  bool regular;
};

const PlaceCase kPlaces[] = {
    {"regular file", [](const fs::path& p) { WriteFile(p, "content"); }, true},
    {"link to a regular file",
     [](const fs::path& p) {
       WriteFile(p.string() + ".target", "content");
       fs::create_symlink(p.string() + ".target", p);
     },
     true},
    {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, false},
    {"link to a FIFO",
     [](const fs::path& p) {
       ASSERT_EQ(::mkfifo((p.string() + ".fifo").c_str(), 0644), 0);
       fs::create_symlink(p.string() + ".fifo", p);
     },
     false},
    {"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, false},
    {"folder", [](const fs::path& p) { fs::create_directory(p); }, false},
    {"nothing", [](const fs::path&) {}, false},
};

TEST(RegularFileTest, OnlyRegularFilesOpenAndNothingBlocks) {
  for (const PlaceCase& c : kPlaces) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir.path() / "cfg.ini";
    // An ASSERT that fails inside `make` only leaves that function. This wrapper ends the test as
    // well, so the checks do not run on a half-made place.
    ASSERT_NO_FATAL_FAILURE(c.make(path));
    // A plain read-only open of a FIFO waits for a writer, so a mistake in this area shows up as a
    // hanging test rather than a failed one.
    EXPECT_EQ(OpenRegularFile(path).valid(), c.regular);
    std::string text = "old";
    EXPECT_EQ(ReadRegularFile(path, text), c.regular);
    if (c.regular) {
      EXPECT_EQ(text, "content");
    }
    // Taken before the create call, which may itself make the file. The empty place is the one row
    // that is not regular and yet must succeed here. Creating comes last because it truncates, and
    // the content check needs the old text.
    const bool existed = fs::exists(path);
    EXPECT_EQ(CreateRegularFile(path).valid(), c.regular || !existed);
  }
}

TEST(RegularFileTest, ReadsAreBlockingAndBounded) {
  TempDir dir;
  const fs::path path = dir.path() / "big";
  const std::string big(200000, 'b');
  WriteFile(path, big);
  UniqueFd fd = OpenRegularFile(path);
  ASSERT_TRUE(fd.valid());
  // O_NONBLOCK keeps an open from waiting on a FIFO, but it must not remain set on the descriptor
  // that is handed out.
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  std::string text;
  ASSERT_TRUE(ReadRegularFile(path, text));
  EXPECT_EQ(text, big);
  // Reaching the limit is a success, not an error, and the 200000 bytes left in `text` from the
  // call before are replaced rather than added to.
  ASSERT_TRUE(ReadRegularFile(path, text, 70000));
  EXPECT_EQ(text, big.substr(0, 70000));
}

TEST(RegularFileTest, CreateTruncatesAndKeepsTheDescriptorWritable) {
  TempDir dir;
  const fs::path path = dir.path() / "log.txt";
  // The old text is longer than the new one on purpose: without truncation the file would read
  // "newer and longer".
  WriteFile(path, "older and longer");
  UniqueFd fd = CreateRegularFile(path);
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::write(fd.get(), "new", 3), 3);
  fd.Reset();
  EXPECT_EQ(ReadFile(path), "new");
}

}  // namespace
}  // namespace zantor
