// One package install, timed:
//   bench_install PACKAGE VELMORA_FOLDER [--no-verify | --phases]
// Run by bench_install.sh, which compares it with bsdtar + cp -r + sync -f
// and measures peak memory with /usr/bin/time. --no-verify skips the
// read-back check. --phases times extraction, copy, staging removal, flush
// and read-back one by one instead of calling InstallPackage. With
// UZ_TIMELINE in the environment each change of phase goes to stderr with its
// time since the start, to set against the card's own counts of bytes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "install/installer.h"
#include "install/read_back.h"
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
  std::vector<zantor::ArchiveFile> files;
  bool ok = zantor::ExtractArchive(package, staging, &stats, {}, &files) && stats.Intact();
  std::printf("extract %.3f s (%llu entries)\n", Since(start),
              static_cast<unsigned long long>(stats.entries));
  zantor::install_detail::WrittenFiles written(staging, files);
  zantor::CopyOptions copy;
  copy.onFileWritten = [&](const std::filesystem::path& source, const std::filesystem::path& to) {
    written.Add(source, to, false);
    // As the installer does: a copied file's staging copy goes at once.
    ::unlink(source.c_str());
  };
  ok = zantor::CopyTree(staging, device, copy) && ok;
  std::printf("copy    %.3f s\n", Since(start));
  zantor::RemoveTree(staging);
  std::printf("remove  %.3f s\n", Since(start));
  ok = zantor::SyncFileSystem(device) && ok;
  std::printf("flush   %.3f s\n", Since(start));
  const auto check = zantor::install_detail::ReadBack(written.files());
  ok = !check.firstBad && ok;
  std::printf("verify  %.3f s (%zu files)\n", Since(start), written.files().size());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool phases = argc == 4 && std::strcmp(argv[3], "--phases") == 0;
  const bool noVerify = argc == 4 && std::strcmp(argv[3], "--no-verify") == 0;
  if (phases) return Phases(argv[1], argv[2]);
  if (argc != 3 && !noVerify) {
    std::fprintf(stderr, "usage: bench_install PACKAGE VELMORA_FOLDER [--no-verify | --phases]\n");
    return 2;
  }
  int64_t bytes = 0;
  int files = 0;
  auto start = std::chrono::steady_clock::now();
  zantor::InstallVariant variant = zantor::LocalInstallVariant([&](int64_t n) {
    bytes += n;
    ++files;
  });
  variant.verify = !noVerify;
  // UZ_TIMELINE: each phase change on stderr with its time since the start.
  if (std::getenv("UZ_TIMELINE") != nullptr) {
    variant.onProgress = [start, last = -1](const zantor::InstallProgress& progress) mutable {
      if (static_cast<int>(progress.phase) == last) return;
      last = static_cast<int>(progress.phase);
      std::fprintf(stderr, "%.3f phase %d\n",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                   last);
    };
  }
  zantor::InstallFailure failure;
  bool ok = zantor::InstallPackage(argv[1], argv[2], "BENCH0000001", variant, &failure);
  std::printf("install %s: %d files, %lld bytes in %.3f s\n", ok ? "ok" : "FAILED", files,
              static_cast<long long>(bytes), Since(start));
  return ok ? 0 : 1;
}
