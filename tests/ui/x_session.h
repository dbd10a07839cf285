// Runs the built program for real under a private X server:
//
//   XvfbServer x;                                   // 1920 x 1080, a free display
//   if (!x.ok()) GTEST_SKIP() << x.skipReason();
//   ProgramProcess first(x, home.path());           // bin/updatezantor, xcb platform
//   ASSERT_TRUE(x.WaitForWindows("UpdateZantor", 1));
//   auto windows = x.WindowsTitled("UpdateZantor"); // geometry of each top-level window
//
// ProgramProcess runs with `home` as HOME, working directory and
// XDG_RUNTIME_DIR (its single-instance lock lives there), LANG=C, no session
// bus, and the extra environment given (e.g. UPDATEZANTOR_MEDIA). Its output
// goes to home/<name>.log. The destructors end what is still running.
#pragma once

#include <sys/types.h>

#include <QRect>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zantor::test {

class XvfbServer {
 public:
  explicit XvfbServer(int width = 1920, int height = 1080);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ok() const { return pid_ > 0 && !display_.empty(); }
  const std::string& skipReason() const { return reason_; }
  const std::string& display() const { return display_; }  // ":N"

  // Mapped top-level windows whose title is `title`, with their geometry.
  std::vector<QRect> WindowsTitled(const std::string& title) const;
  // Waits until exactly `count` such windows exist.
  bool WaitForWindows(const std::string& title, size_t count, int timeoutMs = 10000) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string reason_;
};

class ProgramProcess {
 public:
  ProgramProcess(const XvfbServer& x, const std::filesystem::path& home,
                 const std::map<std::string, std::string>& extraEnvironment = {},
                 const std::string& name = "updatezantor");
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits for the end: the exit code, or -1 on time-out or death by a signal.
  int Wait(int timeoutMs);
  // Sends `signal` and waits for the end.
  void Kill(int signal);
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path logPath_;
};

}  // namespace zantor::test
