// What the real updatezantor-cli leaves of a password in its memory, what
// becomes of account files of older versions, and where it writes its files
// when run as root from an installed tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "platform/secret_store.h"
#include "support/medium.h"
#include "support/mount.h"
#include "support/secret_service.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace zantor::test {
namespace {

// The core tests look at the program as it ships: a sanitizer build's
// shadow memory is terabytes of mappings, and a core of it fills the disk.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

namespace fs = std::filesystem;

constexpr const char* kUser = "zt-marker-user";
constexpr const char* kPassword = "Pw-9f3kQ-secret";
constexpr const char* kSerial = "ZT0000000077";

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// `text` as UTF-16LE bytes, the form a converter might have left.
std::string Utf16(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

// The CLI started by hand: password on stdin from a file, standard error read
// through a pipe as it comes, core files allowed (RLIMIT_CORE unlimited).
class StartedCli {
 public:
  StartedCli(const std::string& program, const std::vector<std::string>& args,
             const fs::path& folder, const fs::path& passwordFile,
             const std::map<std::string, std::string>& environment) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!environment.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp, envp;
    for (std::string& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int pipeFds[2];
    int execFds[2];  // closed by the exec: then the program runs
    if (::pipe2(pipeFds, O_CLOEXEC) != 0 || ::pipe2(execFds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      ::setrlimit(RLIMIT_CORE, &unlimited);
      if (::chdir(folder.c_str()) != 0) ::_exit(120);
      const int in = ::open(passwordFile.c_str(), O_RDONLY);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(in, 0);
      ::dup2(null, 1);
      ::dup2(pipeFds[1], 2);
      ::execve(argp[0], argp.data(), envp.data());
      ::_exit(121);
    }
    ::close(pipeFds[1]);
    ::close(execFds[1]);
    char byte;
    while (::read(execFds[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(execFds[0]);
    errFd_ = pipeFds[0];
  }
  ~StartedCli() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (errFd_ >= 0) ::close(errFd_);
  }

  pid_t pid() const { return pid_; }
  const std::string& err() const { return err_; }

  // Reads standard error until it holds `text`; false at its end or after 20 s.
  bool WaitForErr(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Contains(err_, text)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{errFd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t got = ::read(errFd_, buffer, sizeof buffer);
      if (got <= 0) return false;
      err_.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

  // The wait status after `signal`.
  int Kill(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  bool reaped_ = false;
  std::string err_;
};

class SecretsCliTest : public ::testing::Test {
 protected:
  SecretsCliTest() : medium_(dir_.path() / "card") {
    medium_.WriteConfig(kSerial, "en", "V02.10");
    medium_.AddVehicle("Audi", "V1.00", {"en"});
    WriteFile(dir_.path() / "accounts",
              std::string(kUser) + ":" + kPassword + ":" + kSerial + "\n");
    WriteFile(dir_.path() / "password", std::string(kPassword) + "\n");
    AddPackage("Audi", "V1.10", "EN");
  }

  void AddPackage(const std::string& name, const std::string& version,
                  const std::string& language) {
    const fs::path content = dir_.path() / "content" / name;
    WriteFile(content / "Vehicles" / name / version / "diag.bin", "diag " + name);
    const fs::path config = dir_.path() / "content" / (name + ".ini");
    WriteFile(config, "[VER_INFO]\r\ntitle=" + name + "\r\n");
    CliOptions pack;
    pack.program = std::string(ZANTOR_BIN_DIR) + "/updatezantor-pack";
    fs::create_directories(dir_.path() / "packages");
    const fs::path out =
        dir_.path() / "packages" / (name + "_" + version + "_" + language + ".zip");
    CliRun run = RunCli({"--lang", language, "--info", name, "--config", config.string(),
                         content.string(), out.string()},
                        {}, pack);
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }

  void StartServer(std::vector<std::string> faults = {}) {
    std::vector<std::string> args = {"--packages", (dir_.path() / "packages").string(),
                                     "--accounts", (dir_.path() / "accounts").string()};
    args.insert(args.end(), faults.begin(), faults.end());
    server_ = std::make_unique<ServerProcess>(args);
    ASSERT_TRUE(server_->ok()) << server_->error();
  }

  std::map<std::string, std::string> Environment() const {
    return {{"LANG", "C"},
            {"LC_ALL", ""},
            {"LANGUAGE", ""},
            {"UPDATEZANTOR_MEDIA", medium_.rootString()},
            {"UPDATEZANTOR_SERVER", server_->address()},
            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
            {"XDG_CACHE_HOME", (dir_.path() / "cache").string()}};
  }

  // Logs in, then waits until the list is asked for, which the server stalls:
  // the password has been used and the program still runs.
  void StartStalledList(StartedCli& cli) {
    ASSERT_GT(cli.pid(), 0);
    ASSERT_TRUE(cli.WaitForErr("Requesting the software list...")) << cli.err();
    // The list never ends: the program waits for the rest until it is killed.
    EXPECT_FALSE(Contains(cli.err(), "Software list received.")) << cli.err();
  }

  std::vector<std::string> CheckArgs() const {
    return {"online", "check", "--user", kUser, "--password-stdin"};
  }

  TempDir dir_;
  Medium medium_;
  std::unique_ptr<ServerProcess> server_;
};

// A core taken from outside (gcore, as root) while the list stalls after the
// login holds the user name but no copy of the password, in any form.
TEST_F(SecretsCliTest, CoreTakenDuringAStalledListHoldsNoPassword) {
  if (kSanitizedBuild) GTEST_SKIP() << "a sanitizer's shadow memory would make a core of terabytes";
  if (::access("/usr/bin/gcore", X_OK) != 0) GTEST_SKIP() << "gdb (gcore) is not installed";
  StartServer({"--fault", "stall-list-after=5"});
  StartedCli cli(CliProgram(), CheckArgs(), dir_.path(), dir_.path() / "password", Environment());
  StartStalledList(cli);

  const fs::path core = dir_.path() / "gcore";
  CliOptions gcore;
  gcore.program = "/usr/bin/gcore";
  gcore.timeoutSeconds = 120;
  CliRun taken = RunCli({"-o", core.string(), std::to_string(cli.pid())}, {}, gcore);
  const fs::path file = core.string() + "." + std::to_string(cli.pid());
  ASSERT_TRUE(fs::exists(file)) << taken.out << taken.err;
  const std::string bytes = ReadFile(file);
  fs::remove(file);
  ASSERT_GT(bytes.size(), 100000u);
  // The search works: the name is in the account the program still holds.
  EXPECT_TRUE(Contains(bytes, kUser)) << "the core holds the program's memory";
  EXPECT_FALSE(Contains(bytes, kPassword)) << "a clear copy of the password";
  EXPECT_FALSE(Contains(bytes, Utf16(kPassword))) << "a UTF-16 copy of the password";
  cli.Kill(SIGKILL);
}

// The password typed at the terminal prompt logs in, and leaves no copy
// either: a core taken while the list stalls holds none.
TEST_F(SecretsCliTest, PasswordTypedAtThePromptLeavesNoCopy) {
  if (kSanitizedBuild) GTEST_SKIP() << "a sanitizer's shadow memory would make a core of terabytes";
  if (::access("/usr/bin/gcore", X_OK) != 0) GTEST_SKIP() << "gdb (gcore) is not installed";
  StartServer({"--fault", "stall-list-after=5"});
  const std::string program = CliProgram();
  const auto environment = Environment();
  const std::string folder = dir_.str();
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    if (::chdir(folder.c_str()) != 0) _exit(127);
    ::execl(program.c_str(), program.c_str(), "online", "check", "--user", kUser,
            static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  auto readUntil = [&](const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Contains(seen, text) && std::chrono::steady_clock::now() < until) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t got = ::read(master, buffer, sizeof buffer);
      if (got <= 0) break;
      seen.append(buffer, static_cast<size_t>(got));
    }
    return Contains(seen, text);
  };
  ASSERT_TRUE(readUntil(std::string("Password for ") + kUser + ": ")) << seen;
  // Typed once echo is off, as a user would after the prompt.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
    termios now{};
    ASSERT_EQ(tcgetattr(master, &now), 0);
    if ((now.c_lflag & ECHO) == 0) break;
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "echo stays on";
  }
  const std::string typed = std::string(kPassword) + "\r";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ASSERT_TRUE(readUntil("Requesting the software list...")) << seen;
  EXPECT_FALSE(Contains(seen, kPassword)) << "echoed";

  const fs::path core = dir_.path() / "gcore-typed";
  CliOptions gcore;
  gcore.program = "/usr/bin/gcore";
  gcore.timeoutSeconds = 120;
  CliRun taken = RunCli({"-o", core.string(), std::to_string(pid)}, {}, gcore);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  const fs::path file = core.string() + "." + std::to_string(pid);
  ASSERT_TRUE(fs::exists(file)) << taken.out << taken.err;
  const std::string bytes = ReadFile(file);
  fs::remove(file);
  EXPECT_TRUE(Contains(bytes, kUser)) << "the core holds the program's memory";
  EXPECT_FALSE(Contains(bytes, kPassword)) << "a clear copy of the password";
  EXPECT_FALSE(Contains(bytes, Utf16(kPassword))) << "a UTF-16 copy of the password";
}

// A crash (SIGSEGV) during the stalled list writes no core at all, where a
// program that does not turn dumps off does write one.
TEST_F(SecretsCliTest, CrashDuringAStalledListWritesNoCore) {
  if (kSanitizedBuild) GTEST_SKIP() << "a sanitizer's shadow memory would make a core of terabytes";
  StartServer({"--fault", "stall-list-after=5"});
  auto cores = [&](const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().rfind("core", 0) == 0) found.push_back(entry.path());
    }
    return found;
  };

  // The control: the machine writes cores into the working folder.
  const fs::path control = dir_.path() / "control";
  fs::create_directories(control);
  {
    StartedCli sleeper("/bin/sleep", {"60"}, control, dir_.path() / "password", {});
    ASSERT_GT(sleeper.pid(), 0);
    const int status = sleeper.Kill(SIGSEGV);
    ASSERT_TRUE(WIFSIGNALED(status));
    if (!WCOREDUMP(status) || cores(control).empty()) {
      GTEST_SKIP() << "this machine writes no core files into the working folder ("
                   << ReadFile("/proc/sys/kernel/core_pattern") << ")";
    }
  }

  const fs::path folder = dir_.path() / "run";
  fs::create_directories(folder);
  StartedCli cli(CliProgram(), CheckArgs(), folder, dir_.path() / "password", Environment());
  StartStalledList(cli);
  const int status = cli.Kill(SIGSEGV);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_FALSE(WCOREDUMP(status)) << "the kernel dumped the program's memory";
  EXPECT_TRUE(cores(folder).empty());
}

// An account file of an older version in the working folder, holding the
// password in the clear: with a keyring the password moves there and the
// login goes on with it; without one it is dropped and must be typed again.
// Either way the file moves to the config folder with the name only, and
// the user is told once.
TEST_F(SecretsCliTest, OlderAccountFileIsMovedAndItsPasswordLeavesTheFile) {
  StartServer();
  const fs::path config = dir_.path() / "config" / "updatezantor" / "cookie.dat";
  for (const bool keyring : {true, false}) {
    SCOPED_TRACE(keyring ? "with a keyring" : "without a keyring");
    if (keyring && !PrivateSecretService::Installed()) {
      ADD_FAILURE() << "gnome-keyring-daemon is not installed";
      continue;
    }
    std::string why;
    if (keyring) {
      ASSERT_NE(SharedSecretService(&why), nullptr) << why;
    }
    fs::remove_all(dir_.path() / "config");
    const fs::path cwd = dir_.path() / (keyring ? "cwd-keyring" : "cwd-none");
    WriteFile(cwd / "cookie.dat", std::string(kUser) + "\r\n" + kPassword);
    CliOptions options;
    options.workingDirectory = cwd.string();
    for (const auto& [name, value] : Environment()) options.environment.emplace_back(name, value);
    if (!keyring) {
      options.environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    }
    ::umask(0);
    // No --user and nothing on stdin: the account of the file.
    CliRun run = RunCli({"online", "check"}, {medium_.rootString()}, options);
    ::umask(022);

    EXPECT_FALSE(fs::exists(cwd / "cookie.dat"));
    EXPECT_EQ(ReadFile(config), std::string(kUser) + "\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(config.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(Contains(run.err, "The account file cookie.dat now lives in the folder: " +
                                      config.parent_path().string() + "/"))
        << run.err;
    if (keyring) {
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_TRUE(Contains(run.err, "moved to the keyring")) << run.err;
      EXPECT_TRUE(Contains(run.out, "[x] audi")) << run.out;
      EXPECT_EQ(MakeLibsecretStore()->Lookup(kUser), kPassword);
    } else {
      EXPECT_EQ(run.exitCode, 1) << run.err;
      EXPECT_TRUE(Contains(run.err, "Type the password again at the next login.")) << run.err;
      EXPECT_TRUE(Contains(run.err, "no password")) << run.err;
    }
    EXPECT_FALSE(Contains(run.err, kPassword));

    // Told once: the next run finds the file in its place.
    CliRun again = RunCli({"online", "check"}, {medium_.rootString()}, options);
    EXPECT_EQ(again.exitCode, keyring ? 0 : 1) << again.err;
    EXPECT_FALSE(Contains(again.err, "cookie.dat")) << again.err;
  }
  if (PrivateSecretService::Installed()) MakeLibsecretStore()->Forget(kUser);
}

// Every path below `root`, with its size.
std::map<std::string, uintmax_t> Tree(const fs::path& root) {
  std::map<std::string, uintmax_t> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    tree[entry.path().string()] = entry.is_regular_file() ? entry.file_size() : 0;
  }
  return tree;
}

// Run as root from an installed tree below /usr (a tmpfs in a private mount
// namespace), started in the program's own folder where an older version left
// cookie.dat: nothing below /usr is created or changed; the account and the
// downloads go to the user's folders.
TEST_F(SecretsCliTest, InstalledAsRootWritesNothingBelowUsr) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string why;
  if (!EnterPrivateMountNamespace(&why)) GTEST_SKIP() << why;
  const fs::path prefix = "/usr/local";
  ASSERT_EQ(::mount("tmpfs", prefix.c_str(), "tmpfs", 0, "size=512m,mode=0755"), 0)
      << std::strerror(errno);
  const fs::path build = fs::path(ZANTOR_BIN_DIR).parent_path();
  CliOptions cmake;
  cmake.program = "/usr/bin/cmake";
  cmake.timeoutSeconds = 300;
  CliRun installed = RunCli({"--install", build.string(), "--prefix", prefix.string()}, {}, cmake);
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  const fs::path bin = prefix / "bin";
  ASSERT_TRUE(fs::exists(bin / "updatezantor-cli"));
  WriteFile(bin / "cookie.dat", std::string(kUser) + "\r\n");
  const auto before = Tree(prefix);

  StartServer();
  const fs::path home = dir_.path() / "home";
  fs::create_directories(home);
  CliOptions options;
  options.program = (bin / "updatezantor-cli").string();
  options.workingDirectory = bin.string();
  options.environment = {{"HOME", home.string()},
                         {"XDG_CONFIG_HOME", ""},
                         {"XDG_CACHE_HOME", ""},
                         {"XDG_DATA_HOME", ""},
                         {"XDG_RUNTIME_DIR", ""},
                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                         {"UPDATEZANTOR_SERVER", server_->address()},
                         {"ZT_PASSWORD", kPassword}};
  CliRun media = RunCli({"media"}, {medium_.rootString()}, options);
  EXPECT_EQ(media.exitCode, 0) << media.err;
  CliOptions shell = options;
  shell.program = "/bin/sh";
  CliRun update = RunCli({"-c",
                          "printf '%s\\n' \"$ZT_PASSWORD\" | \"$0\" online update --all "
                          "--password-stdin --remember",
                          options.program},
                         {medium_.rootString()}, shell);
  EXPECT_EQ(update.exitCode, 0) << update.err;
  EXPECT_TRUE(Contains(update.out + update.err, "Installed")) << update.out << update.err;

  EXPECT_EQ(Tree(prefix), before) << "something below " << prefix << " was made or changed";
  EXPECT_EQ(ReadFile(bin / "cookie.dat"), std::string(kUser) + "\r\n");
  EXPECT_EQ(ReadFile(home / ".config" / "updatezantor" / "cookie.dat"),
            std::string(kUser) + "\r\n");
  EXPECT_TRUE(fs::exists(home / ".cache" / "updatezantor" / "DownLoad" / "audi_V1.10_EN.Zip"));
  for (const fs::path& folder :
       {home / ".config" / "updatezantor", home / ".cache" / "updatezantor",
        home / ".cache" / "updatezantor" / "DownLoad"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  for (const auto& entry : fs::directory_iterator(home / ".cache" / "updatezantor" / "DownLoad")) {
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
  }
  ::umount2(prefix.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace zantor::test
