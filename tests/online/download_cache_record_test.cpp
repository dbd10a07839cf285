// The record that proves a downloaded package: its format, the hash, and the
// match against a real file that may have been changed since.
#include "online/download_cache_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>

#include "platform/regular_file.h"
#include "support/temp_dir.h"

namespace zantor::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(DownloadCacheRecord, HashesAFileAsSha256WithItsSize) {
  TempDir dir;
  const std::string path = dir.str() + "abc.zip";
  WriteFile(path, "abc");
  EXPECT_EQ(HashFile(path), (DownloadRecord{3, kAbcHash}));
  // More than one read block, so the pieces must add up.
  WriteFile(path, std::string(3 << 20, 'x'));
  const auto big = HashFile(path);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size, 3u << 20);
  EXPECT_EQ(big->sha256, "3bea8a9a07c1e8dcaa4c1b816815c35a29b4fb585ba6ecc70ea44840a794cfb3");
  EXPECT_FALSE(HashFile(dir.str() + "missing.zip").has_value());
  EXPECT_FALSE(HashFile(dir.str()).has_value());  // a folder
}

struct ParseCase {
  const char* title;
  std::string text;
  bool ok;
};

TEST(DownloadCacheRecord, ParsingTakesOnlyTheExactForm) {
  const std::string hash = kAbcHash;
  const ParseCase cases[] = {
      {"written form", "sha256 " + hash + "\nsize 3\n", true},
      {"zero size", "sha256 " + hash + "\nsize 0\n", true},
      {"no final newline", "sha256 " + hash + "\nsize 3", false},
      {"upper-case hash", "sha256 " + std::string(64, 'A') + "\nsize 3\n", false},
      {"short hash", "sha256 " + hash.substr(1) + "\nsize 3\n", false},
      {"not hex", "sha256 " + std::string(63, 'a') + "g\nsize 3\n", false},
      {"size with a sign", "sha256 " + hash + "\nsize -3\n", false},
      {"size with a blank", "sha256 " + hash + "\nsize  3\n", false},
      {"leading zero", "sha256 " + hash + "\nsize 03\n", false},
      {"size too large", "sha256 " + hash + "\nsize 18446744073709551616\n", false},
      {"lines swapped", "size 3\nsha256 " + hash + "\n", false},
      {"trailing line", "sha256 " + hash + "\nsize 3\nmore\n", false},
      {"empty", "", false},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(ParseDownloadRecord(c.text).has_value(), c.ok);
  }
  const DownloadRecord record{UINT64_MAX, hash};
  EXPECT_EQ(ParseDownloadRecord(FormatDownloadRecord(record)), record);
}

struct MatchCase {
  const char* title;
  std::function<void(const std::string& package)> change;
  bool matches;
};

// A package matches its record only as long as every byte is the one recorded.
TEST(DownloadCacheRecord, APackageMatchesOnlyWhileItIsUnchanged) {
  const std::string content = "QK" + std::string(100'000, 'p');
  const MatchCase cases[] = {
      {"unchanged", [](const std::string&) {}, true},
      {"one byte other, same size",
       [&](const std::string& p) {
         std::string other = content;
         other[50'000] = 'q';
         WriteFile(p, other);
       },
       false},
      {"cut", [&](const std::string& p) { WriteFile(p, content.substr(0, 99'000)); }, false},
      {"longer", [&](const std::string& p) { WriteFile(p, content + "x"); }, false},
      {"record gone", [](const std::string& p) { fs::remove(DownloadRecordPath(p)); }, false},
      {"record damaged",
       [](const std::string& p) { WriteFile(DownloadRecordPath(p), "sha256 nonsense\n"); }, false},
      {"record of another size",
       [&](const std::string& p) {
         WriteDownloadRecord(p, DownloadRecord{content.size() + 1, HashFile(p)->sha256});
       },
       false},
      {"record is a link to a matching one",
       [](const std::string& p) {
         const std::string record = DownloadRecordPath(p);
         fs::rename(record, p + ".elsewhere");
         fs::create_symlink(p + ".elsewhere", record);
       },
       false},
      {"package is a link to the recorded bytes",
       [](const std::string& p) {
         fs::rename(p, p + ".elsewhere");
         fs::create_symlink(p + ".elsewhere", p);
       },
       false},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir dir;
    const std::string package = dir.str() + "audi_V1.10_EN.Zip";
    WriteFile(package, content);
    std::string error;
    ASSERT_TRUE(WriteDownloadRecord(package, *HashFile(package), &error)) << error;
    c.change(package);
    EXPECT_EQ(MatchesDownloadRecord(package), c.matches);
  }
}

// The hasher that follows a writer ends with the hash of the whole file,
// however the writes and its reads interleave; one stopped early gives nothing.
TEST(DownloadCacheRecord, TheTrailingHasherHashesWhatTheWriterWrote) {
  TempDir dir;
  const std::string path = dir.str() + "audi_V1.10_EN.Zip.part";
  const std::string prefix = "QK" + std::string(300'000, 'a');  // an earlier run's part
  WriteFile(path, prefix);
  std::mt19937 random(7);
  std::string rest;
  {
    TrailingHasher hasher(path);
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(out.valid());
    for (int piece = 0; piece < 400; ++piece) {
      std::string bytes(random() % 40'000, static_cast<char>('b' + piece % 20));
      ASSERT_TRUE(WriteAll(out.get(), bytes));
      rest += bytes;
      hasher.Grown();
    }
    const auto record = hasher.Finish();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->size, prefix.size() + rest.size());
    EXPECT_EQ(record, HashFile(path));
  }
  {
    TrailingHasher stopped(path);
    stopped.Grown();
  }  // ends without waiting for the rest of a writer that never comes
  TrailingHasher missing(dir.str() + "missing.part");
  EXPECT_FALSE(missing.Finish().has_value());
}

TEST(DownloadCacheRecord, TheRecordIsTheOwnersAloneWhateverTheUmask) {
  TempDir dir;
  const std::string package = dir.str() + "audi_V1.10_EN.Zip";
  WriteFile(package, "QK package");
  const mode_t old = ::umask(0);
  const bool written = WriteDownloadRecord(package, *HashFile(package));
  ::umask(old);
  ASSERT_TRUE(written);
  struct stat st {};
  ASSERT_EQ(::stat(DownloadRecordPath(package).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(DownloadRecordPath(package) + ".new"));
  EXPECT_TRUE(MatchesDownloadRecord(package));
}

}  // namespace
}  // namespace zantor::test
