// `updatezantor-cli media --watch` against real mounts onto an
// UPDATEZANTOR_MEDIA folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cli_fixture.h"
#include "support/medium.h"
#include "support/mount.h"
#include "support/temp_dir.h"

namespace zantor::test {
namespace {

using Json = nlohmann::json;

// Upper limit in milliseconds for each wait on the watching program.
constexpr int kPatienceMs = 5000;

size_t Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// The predicate gets the whole output so far, so the counts in the tests are totals from the
// start. It uses >= because several lines may arrive in one read, and captures count by value
// because it outlives this call.
std::function<bool(const std::string&)> HasLines(size_t count) {
  return [count](const std::string& out) { return Lines(out) >= count; };
}

// Returns the last line without its newline: "[]\n[1]\n" gives "[1]". Empty output gives "", since
// both searches then return npos and npos + 1 wraps to 0.
std::string LastLine(const std::string& out) {
  std::string trimmed = out.substr(0, out.find_last_not_of('\n') + 1);
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

// Keeps a written medium in card and an empty folder in slot to mount it onto. dir is declared
// first because both paths are built from it.
class MediaWatchTest : public ::testing::Test {
 protected:
  MediaWatchTest() : card(dir.path() / "card"), slot(dir.path() / "slot") {
    card.WriteConfig("ZT0000000007");
    std::filesystem::create_directory(slot);
  }
  void SetUp() override {
    // The program inherits the namespace, so it sees exactly our mounts.
    std::string why;
    // Skipping in SetUp also skips the test body, so no mount is attempted outside a private
    // namespace.
    if (!EnterPrivateMountNamespace(&why)) GTEST_SKIP() << "needs root: " << why;
  }
  // The program prints roots with a trailing slash, so the expected JSON needs it as well.
  std::string SlotRoot() const { return slot.string() + "/"; }

  TempDir dir;
  Medium card;
  std::filesystem::path slot;
};

TEST_F(MediaWatchTest, MediumMountedOntoTheFolderComesAndGoes) {
  TempDir elsewhere;
  CliProcess watch({"--json", "media", "--watch"}, {SlotRoot()});
  ASSERT_TRUE(watch.started());
  // The first list is printed at once, before any change, even though it is empty.
  ASSERT_TRUE(watch.ReadUntil(HasLines(1), kPatienceMs)) << watch.err();
  EXPECT_EQ(Json::parse(watch.out()), Json::array());

  // A mount elsewhere changes the table but not the list: nothing printed.
  Mount other = Mount::Tmpfs(elsewhere.path());
  ASSERT_TRUE(other.mounted()) << other.error();
  Mount mounted = Mount::Bind(card.root(), slot);
  ASSERT_TRUE(mounted.mounted()) << mounted.error();
  // Had the mount elsewhere caused a print, the second line would be another empty list and the
  // total of three at the end would be exceeded.
  ASSERT_TRUE(watch.ReadUntil(HasLines(2), kPatienceMs)) << watch.out();
  EXPECT_EQ(Json::parse(LastLine(watch.out())),
            Json::array({{{"root", SlotRoot()}, {"serial", "ZT0000000007"}}}));

  ASSERT_TRUE(mounted.Unmount()) << mounted.error();
  ASSERT_TRUE(watch.ReadUntil(HasLines(3), kPatienceMs)) << watch.out();
  EXPECT_EQ(Json::parse(LastLine(watch.out())), Json::array());

  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Wait(kPatienceMs), 0);
  // Three lists in all: empty, with the medium, and empty again.
  EXPECT_EQ(Lines(watch.out()), 3u) << watch.out();
  EXPECT_EQ(watch.err(), "");
}

TEST_F(MediaWatchTest, MountOverTheMediumHidesItUntilUnmounted) {
  std::filesystem::path other = dir.path() / "other";
  Medium second(other);
  second.WriteConfig("ZT0000000008");
  CliProcess watch({"media", "--watch"}, {card.rootString(), second.rootString()});
  ASSERT_TRUE(watch.ReadUntil(HasLines(2), kPatienceMs)) << watch.err();
  EXPECT_NE(watch.out().find("ZT0000000007"), std::string::npos) << watch.out();

  // An empty file system over the card's root hides its cfg.ini, so the folder no longer counts as
  // a medium.
  Mount empty = Mount::Tmpfs(card.root());
  ASSERT_TRUE(empty.mounted()) << empty.error();
  // A blank line, then the list without the covered medium.
  ASSERT_TRUE(watch.ReadUntil(HasLines(4), kPatienceMs)) << watch.out();
  // The first blank line separates the two lists. Four lines have arrived: two media, the blank
  // line and the one medium left.
  std::string secondList = watch.out().substr(watch.out().find("\n\n") + 2);
  EXPECT_EQ(secondList.find("ZT0000000007"), std::string::npos) << watch.out();
  EXPECT_NE(secondList.find("ZT0000000008"), std::string::npos) << watch.out();

  ASSERT_TRUE(empty.Unmount());
  // Another blank line and two media bring the total from 4 to 7. The second medium is last again
  // because the list keeps the scan order.
  ASSERT_TRUE(watch.ReadUntil(HasLines(7), kPatienceMs)) << watch.out();
  EXPECT_NE(LastLine(watch.out()).find("ZT0000000008"), std::string::npos) << watch.out();

  // Ending a watch is its normal finish, so the exit code is 0 here as for SIGTERM.
  watch.Signal(SIGINT);  // Ctrl+C
  EXPECT_EQ(watch.Wait(kPatienceMs), 0);
  EXPECT_EQ(watch.err(), "");
}

TEST_F(MediaWatchTest, BurstOfChangesEndsOnTheFinalState) {
  CliProcess watch({"--json", "media", "--watch"}, {SlotRoot()});
  ASSERT_TRUE(watch.ReadUntil(HasLines(1), kPatienceMs)) << watch.err();
  // Each flicker goes out of scope before the next bind, so the mount table changes in quick
  // succession.
  for (int i = 0; i < 5; ++i) {
    Mount flicker = Mount::Bind(card.root(), slot);
    ASSERT_TRUE(flicker.mounted()) << flicker.error();
  }
  Mount mounted = Mount::Bind(card.root(), slot);
  ASSERT_TRUE(mounted.mounted()) << mounted.error();
  // Waits for the outcome and not for a number of lists, as timing decides how many of the short
  // mounts are noticed. The line count is tested first so that parsing starts only once a second
  // list is there.
  auto showsMedium = [](const std::string& out) {
    return Lines(out) >= 2 && Json::parse(LastLine(out)).size() == 1;
  };
  ASSERT_TRUE(watch.ReadUntil(showsMedium, kPatienceMs)) << watch.out();
  // Every list printed differs from the one before it.
  std::vector<Json> lists;
  // Splits the output at its newlines; end is set in the loop condition, and a tail without a
  // newline is left out.
  for (size_t at = 0, end; (end = watch.out().find('\n', at)) != std::string::npos; at = end + 1) {
    lists.push_back(Json::parse(watch.out().substr(at, end - at)));
  }
  for (size_t i = 1; i < lists.size(); ++i) EXPECT_NE(lists[i], lists[i - 1]) << watch.out();

  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Wait(kPatienceMs), 0);
}

}  // namespace
}  // namespace zantor::test
