// One package install, timed: bench_install PACKAGE VELMORA_FOLDER [--phases]
// Run by bench_install.sh, which compares it with bsdtar + cp -r + sync -f
// and measures peak memory with /usr/bin/time. --phases times extraction,
// copy, staging removal and flush one by one instead of calling InstallPackage.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "install/installer.h"
#include "platform/volume.h"

namespace {

double Since(std::chrono::steady_clock::time_point& start) {
  auto now = std::chrono::steady_clock::now();
  double seconds = std::chrono::duration<double>(now - start).count();
  start = now;
  return seconds;
}

int Phases(const char* package, const char* device) {
  auto start = std::chrono::steady_clock::now();
  std::filesystem::path staging = zantor::MakePrivateFolder("bench-staging");
  zantor::ExtractStats stats;
  bool ok = zantor::ExtractArchive(package, staging, &stats) && stats.Intact();
  std::printf("extract %.3f s (%llu entries)\n", Since(start),
              static_cast<unsigned long long>(stats.entries));
  ok = zantor::CopyTree(staging, device, nullptr) && ok;
  std::printf("copy    %.3f s\n", Since(start));
  zantor::RemoveTree(staging);
  std::printf("remove  %.3f s\n", Since(start));
  ok = zantor::SyncFileSystem(device) && ok;
  std::printf("flush   %.3f s\n", Since(start));
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[3], "--phases") == 0) return Phases(argv[1], argv[2]);
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_install PACKAGE VELMORA_FOLDER [--phases]\n");
    return 2;
  }
  int64_t bytes = 0;
  int files = 0;
  auto start = std::chrono::steady_clock::now();
  bool ok = zantor::InstallPackage(argv[1], argv[2], "BENCH0000001",
                                   zantor::LocalInstallVariant([&](int64_t n) {
                                     bytes += n;
                                     ++files;
                                   }));
  std::printf("install %s: %d files, %lld bytes in %.3f s\n", ok ? "ok" : "FAILED", files,
              static_cast<long long>(bytes), Since(start));
  return ok ? 0 : 1;
}
