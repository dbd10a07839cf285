// The built program as a user starts it: a real X server (Xvfb), the xcb
// platform, the real language modules.
#include <signal.h>
#include <unistd.h>
#include <xcb/xproto.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/medium_journal.h"
#include "support/exfat_medium.h"
#include "support/medium.h"
#include "support/online_package.h"
#include "support/temp_dir.h"
#include "ui_fixture.h"
#include "x_input.h"
#include "x_pixels.h"
#include "x_session.h"

namespace zantor::test {
namespace {

constexpr char kTitle[] = "UpdateZantor";  // string 129 of the English module

TEST(ProgramProcess, OpensItsWindowCentredAndASecondStartLeavesOneWindow) {
  XvfbServer x(1920, 1080);
  if (!x.ok()) GTEST_SKIP() << x.skipReason();
  TempDir home;

  ProgramProcess first(x, home.path(), {}, "first");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(x.WaitForWindows(kTitle, 1)) << first.log();
  EXPECT_EQ(x.WindowsTitled(kTitle)[0], QRect(580, 272, 760, 536));

  ProgramProcess second(x, home.path(), {}, "second");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Wait(15000), 0) << "the second start ends by itself\n" << second.log();
  EXPECT_EQ(x.WindowsTitled(kTitle).size(), 1u);
  EXPECT_EQ(first.Wait(0), -1) << "the first runs on";
}

TEST(ProgramProcess, ALockLeftByAKilledProgramDoesNotBlockTheNextStart) {
  XvfbServer x;
  if (!x.ok()) GTEST_SKIP() << x.skipReason();
  TempDir home;
  {
    ProgramProcess killed(x, home.path(), {}, "killed");
    ASSERT_TRUE(x.WaitForWindows(kTitle, 1)) << killed.log();
    killed.Kill(SIGKILL);
  }
  ASSERT_TRUE(x.WaitForWindows(kTitle, 0));
  ProgramProcess next(x, home.path(), {}, "next");
  EXPECT_TRUE(x.WaitForWindows(kTitle, 1)) << next.log();
}

// Polls `done` every 5 ms for up to `timeoutMs`.
bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A window manager's close (WM_DELETE_WINDOW) while a local install copies a
// file onto a held card: the process asks and stays; after Yes it ends only
// once the copy is undone, leaving the journal entry that names the package.
TEST(ProgramProcess, AWindowManagersCloseDuringALocalInstallAsksAndWaitsForTheCopy) {
  XvfbServer x;
  if (!x.ok()) GTEST_SKIP() << x.skipReason();
  ExfatMedium card(256ull << 20);
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  Medium medium(card.mountPoint());
  medium.WriteConfig("ZT0000000007");
  // The package is on the card already; its files come through temporary
  // copies beside them.
  const std::filesystem::path version = medium.VersionFolder("Audi", "V10.00");
  WriteFile(version / "diag.bin", "old");
  // Typed into the folder dialog: lower case, no shift needed.
  const std::filesystem::path packages = "/tmp/uzx-" + std::to_string(::getpid());
  std::filesystem::remove_all(packages);
  std::filesystem::create_directories(packages);
  MakePackage(packages, "Audi", "V10.00", "EN", 120 << 20);
  const auto copies = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(version, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find(".uzcopy-") != std::string::npos) names.push_back(name);
    }
    return names;
  };

  TempDir home;
  ProgramProcess program(x, home.path(), {{"UPDATEZANTOR_MEDIA", card.mountPoint().string()}});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(x.WaitForWindows(kTitle, 1)) << program.log();
  XInput input(x.display());
  ASSERT_TRUE(input.ok());
  const std::optional<uint32_t> frame = input.WindowTitled(kTitle);
  ASSERT_TRUE(frame);
  // The chooser's buttons come once the card is seen; then the local view.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  input.Click(*frame, QPoint(388, 240));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  input.Click(*frame, QPoint(685, 84));  // the folder button
  std::optional<uint32_t> dialog;
  const auto titles = [&] {
    std::string all;
    for (const XInput::Window& window : input.Windows()) all += "\"" + window.title + "\" ";
    return all;
  };
  ASSERT_TRUE(WaitFor([&] { return (dialog = input.WindowTitled("Open:")).has_value(); }, 10000))
      << titles() << "\n"
      << program.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  input.Type(*dialog, packages.string());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The first Return may only close the completion list.
  for (int i = 0; i < 3 && input.WindowTitled("Open:"); ++i) {
    input.Key(*dialog, 0xff0d);  // Return
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_FALSE(input.WindowTitled("Open:")) << "the folder dialog did not close";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The journal names the package before its first file is copied; the
  // button is clicked again should the list not have been ready.
  const auto started = [&] { return std::filesystem::exists(JournalPath(card.mountPoint())); };
  for (int i = 0; i < 5 && !started(); ++i) {
    input.Click(*frame, QPoint(195, 452));  // Install
    WaitFor(started, 3000);
  }
  ASSERT_TRUE(started()) << program.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  PausedMedium pause(card);
  ASSERT_TRUE(pause.ok());

  const size_t before = input.Windows().size();
  input.CloseRequest(*frame);
  // The question opens, and the process stays while it is open.
  ASSERT_TRUE(WaitFor([&] { return input.Windows().size() > before; }, 10000)) << program.log();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(program.Wait(0), -1) << "the process ended before the question was answered";
  EXPECT_TRUE(input.WindowTitled(kTitle));
  uint32_t question = 0;
  for (const XInput::Window& window : input.Windows()) {
    if (window.id != *frame) question = window.id;
  }
  ASSERT_NE(question, 0u);
  // Alt+Y: Yes. Pressed again should a slow box not have taken the key yet.
  const auto answered = [&] { return input.Windows().size() == before; };
  for (int i = 0; i < 3 && !answered(); ++i) {
    input.Key(question, 'y', XCB_MOD_MASK_1);
    WaitFor(answered, 10000);
  }
  // Yes: the worker still waits on the held card, so the process stays.
  ASSERT_TRUE(answered()) << program.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(program.Wait(0), -1) << "the process ended while the copy was held";

  pause.Resume();
  EXPECT_EQ(program.Wait(60000), 0) << program.log();
  EXPECT_TRUE(copies().empty());
  const Journal journal = ReadJournal(card.mountPoint());
  ASSERT_EQ(journal.state, JournalState::kRead) << journal.error;
  ASSERT_EQ(journal.entries.size(), 1u);
  EXPECT_EQ(journal.entries[0].name, "audi");
  std::filesystem::remove_all(packages);
}

// Escape in an idle function view goes back to the chooser; the program
// goes on.
TEST(ProgramProcess, EscapeInAnIdleViewReturnsToTheChooser) {
  XvfbServer x(1920, 1080);
  if (!x.ok()) GTEST_SKIP() << x.skipReason();
  TempDir home;
  TempDir media;
  Medium card(media.path() / "card");
  card.WriteConfig("ZT0000000001");
  ProgramProcess program(x, home.path(), {{"UPDATEZANTOR_MEDIA", card.rootString()}});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(x.WaitForWindows(kTitle, 1)) << program.log();
  XInput input(x.display());
  ASSERT_TRUE(input.ok());
  const std::optional<uint32_t> frame = input.WindowTitled(kTitle);
  ASSERT_TRUE(frame);
  const QRect window = x.WindowsTitled(kTitle)[0];
  // Where the local view has its folder button and the chooser plain art;
  // and the chooser's local button, once the card is seen.
  const QRect folderButton = QRect(640, 72, 90, 24).translated(window.topLeft());
  const QRect localButton = QRect(300, 220, 176, 40).translated(window.topLeft());
  // The button is drawn: its bitmap and caption bring many colours onto the
  // flat art.
  const auto colours = [&](const QRect& rect) {
    const QImage image = GrabScreen(x.display(), rect);
    std::set<QRgb> seen;
    for (int y = 0; y < image.height(); ++y)
      for (int px = 0; px < image.width(); ++px) seen.insert(image.pixel(px, y));
    return seen.size();
  };
  ASSERT_TRUE(WaitFor([&] { return colours(localButton) > 8; }, 10000))
      << "the function buttons did not show\n"
      << program.log();
  const QImage chooser = GrabScreen(x.display(), folderButton);
  ASSERT_FALSE(chooser.isNull());
  // The press may come before the window takes input: pressed until the view shows.
  const auto localShown = [&] { return GrabScreen(x.display(), folderButton) != chooser; };
  for (int i = 0; i < 5 && !localShown(); ++i) {
    input.Click(*frame, QPoint(388, 240));
    WaitFor(localShown, 2000);
  }
  ASSERT_TRUE(localShown()) << program.log();

  constexpr uint32_t kEscape = 0xff1b;
  input.Key(*frame, kEscape);
  EXPECT_TRUE(WaitFor([&] { return GrabScreen(x.display(), folderButton) == chooser; }, 10000))
      << "the chooser did not come back\n"
      << program.log();
  EXPECT_EQ(program.Wait(1000), -1) << "the program ended\n" << program.log();
  EXPECT_EQ(x.WindowsTitled(kTitle).size(), 1u);
  // The chooser works on: its local button opens a new local view.
  input.Click(*frame, QPoint(388, 240));
  EXPECT_TRUE(WaitFor(localShown, 10000)) << program.log();
}

TEST(ProgramProcess, SpaceRightAfterTheStartDoesNotEndTheProgram) {
  XvfbServer x(1920, 1080);
  if (!x.ok()) GTEST_SKIP() << x.skipReason();
  TempDir home;
  // With a card the function buttons show, and Exit is still not first.
  TempDir media;
  Medium card(media.path() / "card");
  card.WriteConfig("ZT0000000001");

  for (const std::map<std::string, std::string>& environment :
       {std::map<std::string, std::string>{}, {{"UPDATEZANTOR_MEDIA", card.rootString()}}}) {
    ProgramProcess program(x, home.path(), environment, environment.empty() ? "nocard" : "card");
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(x.WaitForWindows(kTitle, 1)) << program.log();
    XInput input(x.display());
    ASSERT_TRUE(input.ok());
    const std::optional<uint32_t> frame = input.WindowTitled(kTitle);
    ASSERT_TRUE(frame);
    constexpr uint32_t kSpace = 0x20;
    input.Key(*frame, kSpace);
    EXPECT_EQ(program.Wait(1500), -1) << "the program ended\n" << program.log();
    EXPECT_EQ(x.WindowsTitled(kTitle).size(), 1u) << program.log();
  }
}

}  // namespace
}  // namespace zantor::test
