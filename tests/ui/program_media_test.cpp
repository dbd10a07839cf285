// The built program under a real X server notices a card mounted onto a folder
// of UPDATEZANTOR_MEDIA and taken away again, as a user sees it: the pixels of
// the function buttons.
#include <QImage>
#include <chrono>
#include <thread>

#include "support/medium.h"
#include "support/mount.h"
#include "support/temp_dir.h"
#include "ui_fixture.h"
#include "x_pixels.h"
#include "x_session.h"

namespace zantor::test {
namespace {

constexpr char kTitle[] = "UpdateZantor";  // string 129 of the English module
constexpr int kPatienceMs = 10000;

// The chooser's three function buttons, in window coordinates.
const QRect kButtons[] = {{100, 220, 179, 40}, {300, 220, 176, 40}, {500, 220, 176, 40}};

// True when every button's rectangle of `shot` differs from `reference`
// (`differ`), or equals it (!differ).
bool ButtonsCompare(const QImage& shot, const QImage& reference, bool differ) {
  if (shot.isNull() || shot.size() != reference.size()) return false;
  for (const QRect& button : kButtons) {
    if ((shot.copy(button) != reference.copy(button)) != differ) return false;
  }
  return true;
}

// Grabs the window until `accept` holds; the last grab is left in `shot`.
bool WaitForWindowImage(const XvfbServer& x, const QRect& window, QImage& shot,
                        const std::function<bool(const QImage&)>& accept) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  do {
    shot = GrabScreen(x.display(), window);
    if (accept(shot)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TEST(ProgramProcess, MediumMountedOntoTheMediaFolderShowsAndHidesTheButtons) {
  // The program inherits the namespace, so other mounts on the machine do not
  // reach it and ours stay private.
  std::string why;
  if (!EnterPrivateMountNamespace(&why)) GTEST_SKIP() << "needs root: " << why;
  XvfbServer x(1920, 1080);
  if (!x.ok()) GTEST_SKIP() << x.skipReason();
  TempDir home;
  TempDir folders;
  Medium card(folders.path() / "card");
  card.WriteConfig("ZT0000000042");
  const std::filesystem::path slot = folders.path() / "slot";
  std::filesystem::create_directory(slot);

  ProgramProcess program(x, home.path(), {{"UPDATEZANTOR_MEDIA", slot.string()}});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(x.WaitForWindows(kTitle, 1)) << program.log();
  const QRect window = x.WindowsTitled(kTitle)[0];

  // Without a medium: the window is drawn and stays so (no buttons).
  QImage empty;
  QImage shot;
  ASSERT_TRUE(WaitForWindowImage(x, window, shot, [&](const QImage& image) {
    bool settled = !image.isNull() && image == empty;
    empty = image;
    return settled;
  })) << "cannot read the window's pixels";

  Mount mounted = Mount::Bind(card.root(), slot);
  ASSERT_TRUE(mounted.mounted()) << mounted.error();
  EXPECT_TRUE(WaitForWindowImage(
      x, window, shot, [&](const QImage& image) { return ButtonsCompare(image, empty, true); }))
      << "the buttons did not appear\n"
      << program.log();
  const QImage withMedium = shot;

  ASSERT_TRUE(mounted.Unmount()) << mounted.error();
  EXPECT_TRUE(WaitForWindowImage(
      x, window, shot, [&](const QImage& image) { return ButtonsCompare(image, empty, false); }))
      << "the buttons did not go away\n"
      << program.log();

  // Mounted again, the same buttons come back.
  Mount again = Mount::Bind(card.root(), slot);
  ASSERT_TRUE(again.mounted()) << again.error();
  EXPECT_TRUE(WaitForWindowImage(x, window, shot, [&](const QImage& image) {
    return ButtonsCompare(image, withMedium, false);
  })) << program.log();
}

}  // namespace
}  // namespace zantor::test
