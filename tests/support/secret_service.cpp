#include "support/secret_service.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace zantor::test {
namespace {

bool OnPath(const char* program) {
  const char* path = ::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Starts `argv` with the given extra environment; stdin and stdout may be
// redirected to the given descriptors (-1: /dev/null and inherited).
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdinFd,
            int stdoutFd) {
  std::vector<std::string> fullEnv;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const std::string& extra : env) {
      if (extra.compare(0, name.size() + 1, name + "=") == 0) overridden = true;
    }
    if (!overridden) fullEnv.push_back(entry);
  }
  fullEnv.insert(fullEnv.end(), env.begin(), env.end());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : fullEnv) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on.
  const int devNull = ::open("/dev/null", O_RDWR);
  ::dup2(stdinFd >= 0 ? stdinFd : devNull, 0);
  ::dup2(stdoutFd >= 0 ? stdoutFd : devNull, 1);
  ::dup2(devNull, 2);  // the daemons chat on stderr
  // Inherit nothing else: a daemon holding a test runner's pipe keeps it waiting.
  ::close_range(3, ~0U, 0);
  ::setsid();
  ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

void EndProcess(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Calls a method over a private connection (not the process's shared bus).
GVariant* Call(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
               const char* method, GVariant* args) {
  return g_dbus_connection_call_sync(bus, dest, path, iface, method, args, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
}

// True once the Secret Service answers with a default collection.
bool KeyringReady(GDBusConnection* bus) {
  GVariant* reply =
      Call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
           "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"));
  if (reply == nullptr) return false;
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  const bool ready = path != nullptr && std::strcmp(path, "/") != 0;
  g_variant_unref(reply);
  return ready;
}

}  // namespace

bool PrivateSecretService::Installed() {
  return OnPath("dbus-daemon") && OnPath("gnome-keyring-daemon");
}

PrivateSecretService::~PrivateSecretService() { Stop(); }

bool PrivateSecretService::Start(bool withKeyring, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    Stop();
    return false;
  };
  if (started_) return fail("already started");
  if (!Installed()) return fail("dbus-daemon or gnome-keyring-daemon is not installed");
  started_ = true;
  if (const char* old = ::getenv("DBUS_SESSION_BUS_ADDRESS")) savedAddress_ = old;

  std::string pattern = (std::filesystem::temp_directory_path() / "zantor-secrets-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return fail("mkdtemp failed");
  folder_ = pattern;
  std::error_code ec;
  std::filesystem::create_directories(folder_ / "home/share", ec);
  std::filesystem::create_directories(folder_ / "run", ec);
  std::filesystem::permissions(folder_ / "run", std::filesystem::perms::owner_all, ec);

  // Our own configuration: no service activation, so nothing but our keyring
  // can answer for the Secret Service.
  const std::filesystem::path config = folder_ / "bus.conf";
  {
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << folder_.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
  }
  int addressPipe[2];
  if (::pipe2(addressPipe, O_CLOEXEC) != 0) return fail("pipe failed");
  busPid_ =
      Spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
            {}, -1, addressPipe[1]);
  ::close(addressPipe[1]);
  std::string line;
  char c;
  while (::read(addressPipe[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(addressPipe[0]);
  if (busPid_ < 0 || line.empty()) return fail("dbus-daemon did not start");
  address_ = line;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  if (!withKeyring) return true;

  const std::string home = (folder_ / "home").string();
  int passwordPipe[2];
  if (::pipe2(passwordPipe, O_CLOEXEC) != 0) return fail("pipe failed");
  keyringPid_ = Spawn(
      {"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"},
      {"HOME=" + home, "XDG_DATA_HOME=" + home + "/share",
       "XDG_RUNTIME_DIR=" + (folder_ / "run").string(), "DBUS_SESSION_BUS_ADDRESS=" + address_},
      passwordPipe[0], -1);
  ::close(passwordPipe[0]);
  // The login keyring's password; an empty one leaves the keyring uncreated.
  const char password[] = "zantor-test";
  const bool written = ::write(passwordPipe[1], password, sizeof password - 1) > 0;
  ::close(passwordPipe[1]);
  if (keyringPid_ < 0 || !written) return fail("gnome-keyring-daemon did not start");

  GError* gerror = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &gerror);
  if (bus == nullptr) {
    const std::string why = gerror ? gerror->message : "no connection";
    if (gerror) g_error_free(gerror);
    return fail("cannot reach the private bus: " + why);
  }
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    ready = KeyringReady(bus);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!ready) return fail("gnome-keyring-daemon offers no default collection");
  return true;
}

void PrivateSecretService::Stop() {
  if (!started_) return;
  started_ = false;
  if (busPid_ > 0) {
    // The process's shared connection ends the process when its bus goes away
    // unless told otherwise; libsecret keeps a service object on it.
    secret_service_disconnect();
    if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(shared, FALSE);
      g_object_unref(shared);
    }
  }
  EndProcess(keyringPid_);
  EndProcess(busPid_);
  if (savedAddress_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  savedAddress_.reset();
  address_.clear();
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    folder_.clear();
  }
}

PrivateSecretService* SharedSecretService(std::string* error) {
  // Stopped by its destructor at exit, after every test has run.
  static PrivateSecretService service;
  static std::string failure;
  static const bool started = service.Start(true, &failure);
  if (!started && error != nullptr) *error = failure;
  return started ? &service : nullptr;
}

}  // namespace zantor::test
