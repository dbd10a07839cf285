#include "support/postgres_server.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace zantor::test {
namespace {

namespace fs = std::filesystem;

// The newest installed server's programs.
std::string FindBin() {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    if (fs::exists(e.path() / "bin" / "initdb") && fs::exists(e.path() / "bin" / "pg_ctl"))
      found.push_back(e.path() / "bin");
  }
  if (found.empty()) return {};
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return std::atoi(a.parent_path().filename().c_str()) <
           std::atoi(b.parent_path().filename().c_str());
  });
  return found.back().string();
}

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

PostgresServer::PostgresServer() : bin_(FindBin()) {
  if (bin_.empty()) {
    reason_ =
        "Debian's postgresql is not installed (/usr/lib/postgresql/*/bin/initdb); "
        "scripts/bootstrap installs it";
    return;
  }
  // A short path: a Unix socket's name may not exceed 107 bytes.
  char pattern[] = "/tmp/zpg.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    reason_ = "cannot make a temporary folder";
    return;
  }
  folder_ = pattern;
  if (geteuid() == 0) {
    // The server refuses to run as root.
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || chown(folder_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      reason_ = "cannot hand the cluster folder to nobody";
      return;
    }
  }
  created_ = RunAsOwner(bin_ + "/initdb -D " + Quoted(folder_ + "/data") +
                        " -U postgres --auth=trust -E UTF8 --no-sync >" +
                        Quoted(folder_ + "/initdb.log") + " 2>&1");
  if (!created_) reason_ = "initdb failed (see " + folder_ + "/initdb.log)";
}

PostgresServer::~PostgresServer() {
  if (running_) Stop();
  std::error_code ec;
  if (!folder_.empty()) fs::remove_all(folder_, ec);
}

bool PostgresServer::RunAsOwner(const std::string& command) const {
  std::string line = command;
  if (geteuid() == 0)
    line = "setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c " + Quoted(command);
  return std::system(line.c_str()) == 0;
}

bool PostgresServer::Start() {
  if (!created_) return false;
  // No TCP at all: the socket in the folder is the only way in.
  running_ = RunAsOwner(bin_ + "/pg_ctl -D " + Quoted(folder_ + "/data") + " -w -t 60 -l " +
                        Quoted(folder_ + "/server.log") + " -o " +
                        Quoted("-c listen_addresses= -k " + folder_ + " -c fsync=off") +
                        " start >/dev/null 2>&1");
  if (!running_) reason_ = "pg_ctl start failed (see " + folder_ + "/server.log)";
  return running_;
}

bool PostgresServer::Stop() {
  if (!running_) return true;
  const bool stopped = RunAsOwner(bin_ + "/pg_ctl -D " + Quoted(folder_ + "/data") +
                                  " -w -t 60 -m fast stop >/dev/null 2>&1");
  if (stopped) running_ = false;
  return stopped;
}

std::string PostgresServer::uri() const {
  return "postgresql:///postgres?host=" + folder_ + "&user=postgres";
}

std::string PostgresServer::Query(const std::string& sql) const {
  const std::string command =
      bin_ + "/psql -X -A -t -q -d " + Quoted(uri()) + " -c " + Quoted(sql) + " 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
      out.append(buffer.data(), n);
    pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace zantor::test
