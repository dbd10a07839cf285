// The local folder scan, timed: bench_scan FOLDER [RUNS] [--verify]
// Run by bench_scan.sh, which compares it with unpacking the same packages
// with `unzip`. Prints "best_seconds=<t>" for the script. --verify also
// unpacks every package and checks that title and size equal the scan's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "install/installer.h"
#include "install/local_source.h"
#include "platform/codepage.h"
#include "platform/ini_profile.h"

namespace {

bool Verify(const zantor::LocalPackageSource& source) {
  // The same language id that main passes to the scan; with another one the titles could differ
  // for no fault of the scan.
  const zantor::ScanLanguage language = zantor::ScanLanguageFor(1033);
  bool same = true;
  for (const zantor::LocalPackage& p : source.localPackages) {
    const std::filesystem::path folder = zantor::MakePrivateFolder("bench-scan");
    zantor::ExtractArchive(p.path, folder);
    std::filesystem::path config;
    // The file name without its extension stays as the title when the package holds neither
    // configuration file.
    std::string title = p.path.stem().string();
    // The language's own file is tried first, and the English one only if that is not found.
    if (zantor::FindFileInTree(folder, "cfg_" + language.code + ".ini", config) ||
        zantor::FindFileInTree(folder, "cfg_en.ini", config)) {
      title = zantor::GetProfileText(config, "VER_INFO", "title", "", language.codePage);
    }
    const uint64_t size = zantor::TreeSize(folder);
    zantor::RemoveTree(folder);
    if (title != p.title || size != p.size) {
      std::printf("MISMATCH %s: scan \"%s\" %llu, unpacked \"%s\" %llu\n", p.path.c_str(),
                  p.title.c_str(), static_cast<unsigned long long>(p.size), title.c_str(),
                  static_cast<unsigned long long>(size));
      // Goes on after a mismatch, so one run lists every package that differs.
      same = false;
    }
  }
  std::printf("verify: %s\n",
              same ? "title and size equal unpacking for every package" : "MISMATCH");
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_scan FOLDER [RUNS] [--verify]\n");
    return 2;
  }
  // "FOLDER 3 --verify" gives 3 runs; "FOLDER --verify" and "FOLDER" alone give 5.
  const int runs = argc > 2 && std::strcmp(argv[2], "--verify") != 0 ? std::atoi(argv[2]) : 5;
  const bool verify = std::strcmp(argv[argc - 1], "--verify") == 0;
  zantor::LocalPackageSource source;
  // The fastest run counts, as it is the one least disturbed by other work and by files not yet
  // cached. The start value is far above any real scan time.
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    source.ScanPackageFolder(argv[1], 1033);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds < best) best = seconds;
  }
  uint64_t bytes = 0;
  // Adds up the list as the last scan left it; Verify works on the same list.
  for (const zantor::LocalPackage& p : source.localPackages) bytes += p.size;
  std::printf("scan: %zu packages, %llu bytes unpacked, best of %d: %.6f s\n",
              source.localPackages.size(), static_cast<unsigned long long>(bytes), runs, best);
  std::printf("best_seconds=%.6f\n", best);
  if (verify && !Verify(source)) return 1;
  return 0;
}
