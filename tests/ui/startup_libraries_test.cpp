// The built program under a real X server, up to its chooser: the libraries
// of the service register (SQLite, libpq with its Kerberos and LDAP, OpenSSL)
// are loaded at the register's first use, not at the start.
#include <gtest/gtest.h>

#include <QImage>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/medium.h"
#include "support/temp_dir.h"
#include "x_pixels.h"
#include "x_session.h"

namespace zantor::test {
namespace {

constexpr char kTitle[] = "UpdateZantor";  // string 129 of the English module

std::string Maps(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ProgramStart, TheRegistersLibrariesAreNotLoadedUpToTheChooser) {
  XvfbServer x(1920, 1080);
  if (!x.ok()) GTEST_SKIP() << x.skipReason();
  TempDir home;
  TempDir folders;
  Medium card(folders.path() / "card");
  card.WriteConfig("ZT0000000042");
  ProgramProcess program(x, home.path(),
                         {{"UPDATEZANTOR_MEDIA", card.root().string()},
                          {"XDG_DATA_HOME", (home.path() / "data").string()}});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(x.WaitForWindows(kTitle, 1)) << program.log();
  // The chooser is drawn and stays so: the start is over.
  const QRect window = x.WindowsTitled(kTitle)[0];
  QImage last;
  bool settled = false;
  for (int i = 0; i < 100 && !settled; ++i) {
    const QImage shot = GrabScreen(x.display(), window);
    settled = !shot.isNull() && shot == last;
    last = shot;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(settled) << "the window did not settle\n" << program.log();

  const std::string maps = Maps(program.pid());
  // What the start does load, so the map is the running program's.
  ASSERT_NE(maps.find("libQt6Widgets.so"), std::string::npos) << maps;
  for (const char* library :
       {"libsqlite3.so", "libpq.so", "libcrypto.so", "libssl.so", "libgssapi_krb5.so", "libldap"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped at the start";
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "data" / "updatezantor" / "register.db"));
}

}  // namespace
}  // namespace zantor::test
