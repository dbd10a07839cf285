// Download throughput of DownloadWorker against updatezantor-server, and the
// CPU time an idle InstallWorker spends while a download runs. Driven by
// bench_download.sh, which compares the rate with curl's in the same run.
//
//   bench_download --server 127.0.0.1:PORT --folder DIR --user U --password P
//                  --serial S --package NAME:VERSION:LANG [--with-installs]
//                  [--stall-seconds N]
//
// --stall-seconds shortens the time a stalled transfer is given (bench_resume.sh).
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/event_sink.h"
#include "core/messages.h"
#include "online/server_endpoint.h"
#include "online/update_engine.h"

namespace {

// CPU seconds (user + system) of the threads named `name` in this process.
double ThreadCpuSeconds(const std::string& name) {
  double total = 0;
  // The kernel counts utime and stime in clock ticks, so their sum is divided by the ticks per
  // second: at 100 ticks, 150 + 50 come to 2.0 seconds.
  const long ticks = sysconf(_SC_CLK_TCK);
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  while (dirent* entry = readdir(tasks)) {
    // Skips "." and ".."; the other entries are thread ids.
    if (entry->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(base + "/comm");
    std::string threadName;
    std::getline(comm, threadName);
    // The kernel keeps at most 15 characters of a thread name, so a longer `name` could not match;
    // "zantor-install" has 14. A thread that ended since readdir gives an empty name and is passed
    // over.
    if (threadName != name) continue;
    std::ifstream stat(base + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name stands in parentheses and may itself hold spaces or a ')', so the fields are
    // counted from the last ')'. Counting words from the start of the line would go wrong for such
    // names.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream fields(line.substr(close + 2));
    std::string token;
    unsigned long long utime = 0, stime = 0;
    for (int field = 3; field <= 15 && fields >> token; ++field) {
      if (field == 14) utime = std::strtoull(token.c_str(), nullptr, 10);
      if (field == 15) stime = std::strtoull(token.c_str(), nullptr, 10);
    }
    total += static_cast<double>(utime + stime) / static_cast<double>(ticks);
  }
  closedir(tasks);
  return total;
}

// Returns the word after the first `name`. The loop stops one short of the end, so an option given
// last, with no value after it, yields the fallback.
const char* Arg(int argc, char** argv, const char* name, const char* fallback = nullptr) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

bool Flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zantor;
  const char* server = Arg(argc, argv, "--server");
  const char* folder = Arg(argc, argv, "--folder");
  const char* package = Arg(argc, argv, "--package");
  if (!server || !folder || !package) {
    std::fprintf(stderr,
                 "usage: bench_download --server HOST:PORT --folder DIR --package N:V:L "
                 "[--user U --password P --serial S] [--with-installs] [--stall-seconds N]\n");
    return 2;
  }
  const auto endpoint = ParseServerEndpoint(server);
  if (!endpoint) return 2;
  std::string wanted = package;
  const size_t a = wanted.find(':');
  const size_t b = wanted.find(':', a + 1);
  if (a == std::string::npos || b == std::string::npos) return 2;

  EngineSettings settings;
  settings.host = endpoint->host;
  settings.port = endpoint->port;
  settings.baseFolder = std::string(folder) + "/";
  settings.attemptPause = std::chrono::milliseconds(0);
  if (const char* stall = Arg(argc, argv, "--stall-seconds")) {
    settings.stallTime = std::chrono::seconds(std::atoi(stall));
  }
  auto target = std::make_shared<EventQueue<OnlineEvent>>();
  UpdateEngine engine(settings);

  LoginRequest login{Arg(argc, argv, "--user", "bench"), Arg(argc, argv, "--password", "benchpass"),
                     Arg(argc, argv, "--serial", "ZT0000000000"), std::string(folder) + "/card/",
                     "EN"};
  if (!engine.StartLogin(login, target)) return 1;
  OnlineEvent event;
  for (;;) {
    if (!target->Next(event, 60000)) return 1;
    const auto* status = std::get_if<LoginEvent>(&event);
    if (status == nullptr) continue;
    if (status->code < 0) {
      std::fprintf(stderr, "login failed: %d/%d\n", status->code, status->subCode);
      return 1;
    }
    if (status->code == NET_LIST_READY) break;
  }
  engine.pendingQueue.Clear();
  engine.pendingQueue.Push(
      TaskItem{wanted.substr(0, a), wanted.substr(a + 1, b - a - 1), wanted.substr(b + 1), "", 0});

  const bool withInstalls = Flag(argc, argv, "--with-installs");
  if (withInstalls && !engine.StartInstalls()) return 1;
  const double installCpuBefore = withInstalls ? ThreadCpuSeconds("zantor-install") : 0;
  const auto start = std::chrono::steady_clock::now();
  if (!engine.StartDownloads(target)) return 1;
  int64_t size = 0;
  bool downloaded = false;
  for (;;) {
    if (!target->Next(event, 600000)) return 1;
    const auto* download = std::get_if<DownloadEvent>(&event);
    if (download == nullptr) continue;
    if (download->kind == DownloadEvent::Kind::kSized) size = download->size;
    if (download->kind == DownloadEvent::Kind::kDownloaded) downloaded = true;
    if (download->kind == DownloadEvent::Kind::kAllDone) break;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!downloaded) {
    std::fprintf(stderr, "download failed\n");
    return 1;
  }
  std::printf("bytes=%lld seconds=%.3f rate_mb_s=%.1f\n", static_cast<long long>(size), seconds,
              static_cast<double>(size) / seconds / 1e6);
  if (withInstalls) {
    const double cpu = ThreadCpuSeconds("zantor-install") - installCpuBefore;
    std::printf("idle_install_cpu_ms=%.1f over %.1f s\n", cpu * 1000.0, seconds);
    engine.StopTransfers();
  }
  return 0;
}
