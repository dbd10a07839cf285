// What the service register adds to an install, per package: writing one
// record (one SQLite transaction, synchronous=FULL) and hashing the package
// file with SHA-256. Printed, not asserted; the aim is under 5 ms a package.
//
// Then real local installs of a 15 MB and a 150 MB package into a folder,
// with the register on and off in turn (ROUNDS rounds, order swapped every
// round): the time the register spends on the install's own thread (its
// setup and its record, which waits for a hash begun when the package
// began), and the difference of the installs' medians, which also holds
// what the hash on its own thread takes from the install.
//
//   bench_register [RECORDS] [PACKAGE_MB] [ROUNDS]
// With UPDATEZANTOR_REGISTER set, each record is also sent to that server.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "core/service_register.h"
#include "install/local_install_worker.h"
#include "install/local_source.h"
#include "install/service_records.h"
#include "package_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A vehicle package of `megabytes` of incompressible data, as the packer
// writes it; nothing when it cannot be written.
std::optional<zantor::LocalPackage> WriteInstallPackage(const fs::path& folder, int megabytes) {
  const fs::path content = folder / ("content" + std::to_string(megabytes));
  const fs::path version = content / "Vehicles" / "BENZ" / "V10.00";
  fs::create_directories(version);
  {
    std::ofstream out(version / "diag.bin", std::ios::binary);
    std::mt19937_64 random(static_cast<uint64_t>(megabytes));
    std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
    for (int m = 0; m < megabytes; ++m) {
      for (uint64_t& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * sizeof(uint64_t)));
    }
  }
  const fs::path config = folder / "cfg.ini";
  std::ofstream(config, std::ios::binary) << "[VER_INFO]\r\ntitle=Benz\r\n";
  zantor::PackOptions options;
  options.languageCode = "EN";
  options.infoText = "V10.00";
  options.configFile = config;
  options.folder = content;
  const fs::path packages = folder / ("packages" + std::to_string(megabytes));
  fs::create_directories(packages);
  options.output = packages / "BENZ_V10.00_EN.zip";
  std::string error;
  const bool written = zantor::WritePackage(options, error);
  std::error_code ec;
  fs::remove_all(content, ec);
  if (!written) {
    std::fprintf(stderr, "bench_register: %s\n", error.c_str());
    return std::nullopt;
  }
  zantor::LocalPackageSource source;
  source.ScanPackageFolder(packages, 1033);
  if (source.localPackages.size() != 1) return std::nullopt;
  return source.localPackages.front();
}

struct InstallTimes {
  std::vector<double> off;        // the install without the register
  std::vector<double> on;         // with it
  std::vector<double> register_;  // of `on`, spent in the register on the install's thread
  // Its parts: before the run, the record, the recorder's end (its database closed).
  std::vector<double> setup, record, teardown;
};

// Installs `package` onto an empty folder, with or without the register.
bool TimeInstall(const zantor::LocalPackage& package, const fs::path& card, bool withRegister,
                 InstallTimes& times) {
  std::error_code ec;
  fs::remove_all(card, ec);
  fs::create_directories(card / "Velmora");
  zantor::LocalInstallJob job;
  job.deviceSerial = "ZT2024000815";
  job.deviceRoot = card.string() + "/";
  job.packages = {package};
  double inRegister = 0;
  double setup = 0;
  double inRecord = 0;
  double teardown = 0;
  // Keeps why the install failed.
  struct Sink : zantor::LocalInstallEventSink {
    void Deliver(zantor::LocalInstallEvent event) override {
      if (const auto* failed = std::get_if<zantor::LocalPackageFailed>(&event))
        error = static_cast<int>(failed->failure.error);
    }
    int error = 0;
  };
  auto sink = std::make_shared<Sink>();
  // Times the register's sink on each card's end of a package: the record.
  struct Timed : zantor::LocalInstallEventSink {
    void Deliver(zantor::LocalInstallEvent event) override {
      if (!std::holds_alternative<zantor::LocalCardPackageDone>(event))
        return inner->Deliver(std::move(event));
      const auto begun = Clock::now();
      inner->Deliver(std::move(event));
      *spent += Ms(Clock::now() - begun);
    }
    std::shared_ptr<zantor::LocalInstallEventSink> inner;
    double* spent = nullptr;
  };
  std::shared_ptr<zantor::LocalInstallEventSink> events = sink;
  const auto start = Clock::now();
  if (withRegister) {
    auto timed = std::make_shared<Timed>();
    timed->inner = zantor::RecordLocalRun(job, sink, 1252, {}, {});
    timed->spent = &inRecord;
    setup = Ms(Clock::now() - start);
    events = timed;
  }
  const zantor::LocalInstallResult result = zantor::RunLocalInstall(job, events.get());
  // The recorder (its hashing thread, its database) ends with its sink.
  const auto end = Clock::now();
  events.reset();
  teardown = Ms(Clock::now() - end);
  inRegister = setup + inRecord + teardown;
  const double total = Ms(Clock::now() - start);
  if (!result.AllInstalled()) {
    std::fprintf(stderr, "bench_register: the install failed (error %d)\n", sink->error);
    return false;
  }
  (withRegister ? times.on : times.off).push_back(total);
  if (withRegister) {
    times.register_.push_back(inRegister);
    times.setup.push_back(setup);
    times.record.push_back(inRecord);
    times.teardown.push_back(teardown);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int megabytes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 15;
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

  // The records of the installs go to a register of their own.
  setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
  for (const int size : {15, 150}) {
    const std::optional<zantor::LocalPackage> install = WriteInstallPackage(folder, size);
    if (!install) return 1;
    InstallTimes times;
    for (int round = 0; round < rounds; ++round) {
      for (const bool on : {round % 2 == 0, round % 2 != 0}) {
        if (!TimeInstall(*install, folder / "card", on, times)) return 1;
      }
    }
    const double off = Median(times.off);
    const double on = Median(times.on);
    const double inRegister = Median(times.register_);
    std::printf(
        "install of %3d MB:      %.0f ms without the register, %.0f ms with it (median of %d); "
        "difference %+.1f ms\n",
        size, off, on, rounds, on - off);
    std::printf(
        "  register on the install's thread: median %.3f ms, worst %.3f ms; / 5 ms target: "
        "%.3f\n",
        inRegister, *std::max_element(times.register_.begin(), times.register_.end()),
        inRegister / 5.0);
    std::printf(
        "  of which (medians): %.3f ms before the run, %.3f ms the record, %.3f ms its end\n",
        Median(times.setup), Median(times.record), Median(times.teardown));
    std::error_code ec;
    fs::remove_all(folder / "card", ec);
    fs::remove_all(install->path.parent_path(), ec);
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
