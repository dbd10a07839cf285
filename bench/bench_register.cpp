// What the service register adds to an install, per package: writing one
// record (one SQLite transaction, synchronous=FULL) and hashing the package
// file with SHA-256. Printed, not asserted; the aim is under 5 ms a package.
//
//   bench_register [RECORDS] [PACKAGE_MB]
// With UPDATEZANTOR_REGISTER set, each record is also sent to that server.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/service_register.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int megabytes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  char pattern[] = "/tmp/bench-register.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path folder = pattern;

  // A package file of the given size, with bytes that do not repeat simply.
  const fs::path package = folder / "benz_V10.00_EN.zip";
  {
    std::ofstream out(package, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int m = 0; m < megabytes; ++m) {
      for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(((i + m * block.size()) * 2654435761u) >> 13);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::vector<double> hashMs;
  std::string digest;
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    digest = zantor::FileSha256(package.string());
    hashMs.push_back(Ms(Clock::now() - start));
  }
  std::sort(hashMs.begin(), hashMs.end());

  zantor::ServiceRegister reg((folder / "register.db").string());
  std::vector<double> addMs;
  for (int i = 0; i < records; ++i) {
    zantor::ServiceRecord record;
    record.serial = "ZT2024000815";
    record.action = zantor::record_action::kInstall;
    record.package = "benz";
    record.packageVersion = "V10.00";
    record.language = "EN";
    record.size = static_cast<uint64_t>(megabytes) << 20;
    record.sha256 = digest;
    record.source = "/srv/packages";
    record.result = zantor::record_result::kInstalled;
    record.readBack = "card";
    const auto start = Clock::now();
    if (!reg.Add(std::move(record))) {
      std::fprintf(stderr, "bench_register: %s\n", reg.error().c_str());
      return 1;
    }
    addMs.push_back(Ms(Clock::now() - start));
  }
  std::sort(addMs.begin(), addMs.end());
  const double addMedian = addMs[addMs.size() / 2];
  const double addP95 = addMs[addMs.size() * 95 / 100];
  const double hashBest = hashMs.front();

  std::printf(
      "records written:        %d%s\n", records,
      reg.sharedUri().empty() ? " (local SQLite only)" : " (also sent to the shared register)");
  std::printf("one record:             median %.3f ms, 95th percentile %.3f ms\n", addMedian,
              addP95);
  std::printf("SHA-256 of %d MB:       best %.1f ms (%.0f MB/s)\n", megabytes, hashBest,
              megabytes / (hashBest / 1000.0));
  std::printf(
      "per package:            %.3f ms for the record; %.1f ms with the hash of a %d MB "
      "package\n",
      addMedian, addMedian + hashBest, megabytes);
  std::printf("record / 5 ms target:   %.3f\n", addMedian / 5.0);
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
