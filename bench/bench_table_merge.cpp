// The software list merged into the table, as `online check` does after the
// list arrives: an inventory of 500 vehicles in 3 languages, then a list of
// 10,000 or 100,000 records (a third of them updates of installed rows, the
// rest new software). Target: 100,000 records in under 2 s.
//
//   bench_table_merge [benchmark flags]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "online/software_table.h"

namespace {

const char* const kLanguages[] = {"EN", "DE", "FR"};

std::vector<zantor::VehicleInfo> Inventory() {
  std::vector<zantor::VehicleInfo> vehicles;
  for (int v = 0; v < 500; ++v) {
    zantor::VehicleInfo vehicle;
    vehicle.name = "vehicle" + std::to_string(v * 7);
    for (const char* language : kLanguages) vehicle.languages[language] = "V1.00";
    vehicles.push_back(vehicle);
  }
  return vehicles;
}

void BM_MergeServerList(benchmark::State& state) {
  const auto records = static_cast<int>(state.range(0));
  const std::vector<zantor::VehicleInfo> vehicles = Inventory();
  for (auto _ : state) {
    state.PauseTiming();
    zantor::SoftwareTable table;
    table.ShowDevice(vehicles, "EN", "V1.00");
    zantor::TaskQueue pending;
    for (int i = 0; i < records; ++i) {
      // Spread over the name order so rows land everywhere in the table.
      const int spread = (i * 7919) % records;
      zantor::TaskItem item;
      item.name = i % 3 == 0 ? "Vehicle" + std::to_string((spread % 500) * 7)
                             : "Software" + std::to_string(spread);
      item.version = "V2.00";
      item.language = kLanguages[i % 3];
      pending.Push(item);
    }
    state.ResumeTiming();
    table.FillFromServerList(pending);
    benchmark::DoNotOptimize(table.size());
  }
  state.SetItemsProcessed(state.iterations() * records);
}

BENCHMARK(BM_MergeServerList)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
