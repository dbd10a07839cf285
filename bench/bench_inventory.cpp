// RefreshInventory on a medium of 500 vehicles x 3 versions x 10 languages,
// against `find` listing the same tree; prints the ratio (target <= 1.0).
//
//   bench_inventory [--parent=DIR] [benchmark flags]
// The medium is built below DIR (default: the temporary folder) and removed
// afterwards; point DIR at a mounted card to measure a real file system.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "core/global_data.h"

namespace {

constexpr int kVehicles = 500;
constexpr int kVersions = 3;
constexpr int kLanguages = 10;
const char* const kCodes[kLanguages] = {"en", "de", "fr", "cn", "es", "it", "ru", "pl", "nl", "jp"};

// Benchmark functions receive only their State, so main hands them the medium and the data object
// through these two globals. Both must be set before the benchmarks run.
std::filesystem::path g_medium;
std::unique_ptr<zantor::CGlobalData> g_data;

void Write(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text has left its buffer
  // before anything reads the tree.
  std::ofstream(path, std::ios::binary) << text;
}

bool BuildMedium(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root / "Velmora" / "Vehicles", ec);
  if (ec) return false;
  Write(root / "Velmora" / "cfg.ini", "[SN]\r\nSN=BENCH0000001\r\n");
  // Each vehicle gets 34 files (one icon, and 11 in each of 3 versions) and 4 folders, which makes
  // 17,000 files and 2,000 folders in all.
  for (int v = 0; v < kVehicles; ++v) {
    char name[32];
    // 7919 shares no factor with 500, so the 500 names are all different but are created out of
    // order: 000, 419, 338 and so on. A change of kVehicles must keep that property, or names
    // would repeat.
    std::snprintf(name, sizeof name, "Vehicle%03d", (v * 7919) % kVehicles);
    std::filesystem::path vehicle = root / "Velmora" / "Vehicles" / name;
    std::filesystem::create_directory(vehicle, ec);
    Write(vehicle / "ICON.BMP", "BM");
    for (int r = 0; r < kVersions; ++r) {
      // The versions are V9.00, V10.00 and V11.00. Compared as text, V10.00 would sort before
      // V9.00, so the tree also holds the case where the number of digits differs.
      std::filesystem::path version = vehicle / ("V" + std::to_string(9 + r) + ".00");
      std::filesystem::create_directory(version, ec);
      Write(version / "diag.bin", "diag");
      for (const char* code : kCodes) {
        Write(version / (std::string("cfg_") + code + ".ini"), "[VER_INFO]\r\ntitle=x\r\n");
      }
    }
  }
  return true;
}

int RunFind(const std::string& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The listing goes to /dev/null, so find's time does not include a terminal drawing it.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string program = "find";
  std::string folder = root;
  char* argv[] = {program.data(), folder.data(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "find", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself. A find that cannot be started, or that a signal
  // ends, gives -1, which the caller treats as a failure like a non-zero exit status.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_RefreshInventory(benchmark::State& state) {
  for (auto _ : state) {
    // This is the serial number BuildMedium writes to cfg.ini.
    g_data->RefreshInventory("BENCH0000001");
    benchmark::DoNotOptimize(g_data->vehicles.data());
  }
  // A refresh that missed part of the medium would look fast, so a wrong count turns the result
  // into an error.
  if (g_data->vehicles.size() != kVehicles) state.SkipWithError("wrong vehicle count");
  state.counters["vehicles"] = static_cast<double>(g_data->vehicles.size());
}
// Real time is needed for a fair ratio, since find works in a child process whose CPU time is not
// this process's. It also adds "/real_time" to the benchmark's name, which main relies on when it
// looks up the result.
BENCHMARK(BM_RefreshInventory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindSameTree(benchmark::State& state) {
  const std::string vehicles = (g_medium / "Velmora" / "Vehicles").string();
  for (auto _ : state) {
    if (RunFind(vehicles) != 0) state.SkipWithError("find failed");
  }
}
BENCHMARK(BM_FindSameTree)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    // Both benchmarks report in milliseconds, so the stored times can be divided directly. Runs
    // with the same name overwrite each other, and the last one stays.
    for (const Run& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  std::string parent = std::filesystem::temp_directory_path().string();
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--parent=", 9) == 0) {
      parent = argv[i] + 9;
    } else {
      // Everything but --parent, the program name included, is passed on to the benchmark library,
      // which reads its own flags from it.
      rest.push_back(argv[i]);
    }
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());

  // mkdtemp replaces the X's in place, so `pattern` holds the folder's real name afterwards.
  std::string pattern = parent + "/bench-inventory-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::fprintf(stderr, "bench_inventory: cannot create a folder below %s\n", parent.c_str());
    return 1;
  }
  g_medium = pattern;
  // Lies beside "card", not inside it, so the program's own folder is no part of the measured
  // medium.
  std::filesystem::path program = g_medium / "program";
  std::filesystem::create_directory(program);
  if (!BuildMedium(g_medium / "card")) {
    std::fprintf(stderr, "bench_inventory: cannot build the medium\n");
    std::filesystem::remove_all(g_medium);
    return 1;
  }
  // Kept because g_medium moves down to "card" next, while the clean-up has to remove the whole
  // folder.
  std::filesystem::path root = g_medium;
  g_medium /= "card";
  std::printf("medium: %d vehicles x %d versions x %d languages in %s\n", kVehicles, kVersions,
              kLanguages, g_medium.c_str());

  zantor::Services services;
  const std::string mediumRoot = g_medium.string() + "/";
  // The built tree is the only medium offered, so cards mounted on the machine do not enter the
  // measurement.
  services.listMediaRoots = [mediumRoot] { return std::vector<std::string>{mediumRoot}; };
  services.isLanguageInstalled = [](uint16_t) { return true; };
  services.programFolder = program.string() + "/";
  services.accountFolder = program.string() + "/";
  g_data = std::make_unique<zantor::CGlobalData>(services);
  // Done once here, outside the timed loop.
  g_data->ScanDevices();

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g_data.reset();
  std::filesystem::remove_all(root);

  auto ours = reporter.times.find("BM_RefreshInventory/real_time");
  auto find = reporter.times.find("BM_FindSameTree/real_time");
  // A benchmark filter can leave either result out; then no ratio is printed. The target is only
  // shown: missing it does not change the exit status.
  if (ours != reporter.times.end() && find != reporter.times.end() && find->second > 0) {
    std::printf("ratio RefreshInventory / find: %.2f (target <= 1.0)\n",
                ours->second / find->second);
    std::fflush(stdout);
  }
  return 0;
}
