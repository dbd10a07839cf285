// The built program as a user starts it: a real X server (Xvfb), the xcb
// platform, the real language modules.
#include <signal.h>
#include <sys/statvfs.h>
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

// The colours on the screen in `rect`: a drawn button or a filled list brings
// many onto the flat art.
size_t Colours(const XvfbServer& x, const QRect& rect) {
  const QImage image = GrabScreen(x.display(), rect);
  std::set<QRgb> seen;
  for (int y = 0; y < image.height(); ++y)
    for (int px = 0; px < image.width(); ++px) seen.insert(image.pixel(px, y));
  return seen.size();
}

// Pixels that differ between two grabs of one place.
int DifferentPixels(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return a.width() * a.height();
  int count = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int px = 0; px < a.width(); ++px) count += a.pixel(px, y) != b.pixel(px, y);
  return count;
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
  const QRect window = x.WindowsTitled(kTitle)[0];
  const QRect folderButton = QRect(640, 72, 90, 24).translated(window.topLeft());
  const QRect localButton = QRect(300, 220, 176, 40).translated(window.topLeft());
  const QRect packageList = QRect(336, 192, 388, 220).translated(window.topLeft());
  // The chooser's buttons come once the card is seen; then the local view,
  // pressed until it shows (a press may come before the window takes input).
  ASSERT_TRUE(WaitFor([&] { return Colours(x, localButton) > 8; }, 10000))
      << "the function buttons did not show\n"
      << program.log();
  const QImage chooser = GrabScreen(x.display(), folderButton);
  const auto localShown = [&] { return GrabScreen(x.display(), folderButton) != chooser; };
  for (int i = 0; i < 5 && !localShown(); ++i) {
    input.Click(*frame, QPoint(388, 240));
    WaitFor(localShown, 2000);
  }
  ASSERT_TRUE(localShown()) << program.log();
  ASSERT_TRUE(WaitFor([&] { return Colours(x, folderButton) > 8; }, 10000)) << program.log();
  const QImage emptyList = GrabScreen(x.display(), packageList);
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
  // Typed once the dialog is drawn; the typed name shows in it.
  const auto dialogRect = [&] {
    for (const XInput::Window& window : input.Windows()) {
      if (window.id != *dialog) continue;
      const std::vector<QRect> shown = x.WindowsTitled(window.title);
      if (!shown.empty()) return shown[0];
    }
    return QRect();
  };
  ASSERT_TRUE(
      WaitFor([&] { return dialogRect().isValid() && Colours(x, dialogRect()) > 8; }, 10000))
      << program.log();
  const QImage untyped = GrabScreen(x.display(), dialogRect());
  input.Type(*dialog, packages.string());
  // More than the text cursor's blink.
  ASSERT_TRUE(WaitFor(
      [&] { return DifferentPixels(GrabScreen(x.display(), dialogRect()), untyped) > 100; }, 10000))
      << program.log();
  // The first Return may only close the completion list.
  const auto dialogClosed = [&] { return !input.WindowTitled("Open:"); };
  for (int i = 0; i < 3 && !dialogClosed(); ++i) {
    input.Key(*dialog, 0xff0d);  // Return
    WaitFor(dialogClosed, 3000);
  }
  ASSERT_TRUE(dialogClosed()) << "the folder dialog did not close";
  // The folder's package fills the list.
  ASSERT_TRUE(WaitFor([&] { return GrabScreen(x.display(), packageList) != emptyList; }, 10000))
      << program.log();
  // The journal names the package before its first file is copied; the
  // button is clicked again should the list not have been ready.
  const auto started = [&] { return std::filesystem::exists(JournalPath(card.mountPoint())); };
  for (int i = 0; i < 5 && !started(); ++i) {
    input.Click(*frame, QPoint(195, 452));  // Install
    WaitFor(started, 3000);
  }
  ASSERT_TRUE(started()) << program.log();
  // Held once the copy is under way: the card's free space goes down (its
  // folder may not list the copy while the daemon is busy writing it).
  const auto freeBytes = [&] {
    struct statvfs st {};
    return statvfs(card.mountPoint().c_str(), &st) == 0
               ? static_cast<uint64_t>(st.f_bavail) * st.f_frsize
               : 0;
  };
  const uint64_t freeAtStart = freeBytes();
  ASSERT_TRUE(WaitFor([&] { return freeBytes() + (1 << 20) < freeAtStart; }, 30000))
      << program.log();
  PausedMedium pause(card);
  ASSERT_TRUE(pause.ok());

  const size_t before = input.Windows().size();
  input.CloseRequest(*frame);
  // The question opens, and the process stays while it is open.
  ASSERT_TRUE(WaitFor([&] { return input.Windows().size() > before; }, 10000)) << program.log();
  // An end that should not come is waited for a bounded time.
  EXPECT_EQ(program.Wait(1000), -1) << "the process ended before the question was answered";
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
  EXPECT_EQ(program.Wait(1000), -1) << "the process ended while the copy was held";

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
  ASSERT_TRUE(WaitFor([&] { return Colours(x, localButton) > 8; }, 10000))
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
