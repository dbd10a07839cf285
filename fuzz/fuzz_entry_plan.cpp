// The entry plan reads the central directory of every package before it is
// unpacked: whatever the archive holds, an accepted plan stays in its folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "install/entry_plan.h"
#include "install/staging_folder.h"
#include "platform/codepage.h"

namespace {

namespace fs = std::filesystem;

struct Work {
  fs::path folder = zantor::MakePrivateFolder("fuzz-plan");
  ~Work() { zantor::RemoveTree(folder); }
};

const fs::path& WorkFolder() {
  static const Work work;
  return work.folder;
}

// An accepted file lies below Vehicles/<vehicle>/ (any case) when one is named.
bool Inside(const std::string& path, const std::string& vehicle) {
  const std::string prefix = "Vehicles/" + vehicle + (vehicle.empty() ? "" : "/");
  return path.size() > prefix.size() && zantor::EqualsNoCase(path.substr(0, prefix.size()), prefix);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& work = WorkFolder();
  if (work.empty()) return 0;
  const fs::path input = work / "input.zip";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  for (const char* vehicle : {"", "Benz"}) {
    for (const bool caseBlind : {true, false}) {
      zantor::EntryRules rules;
      rules.kind = zantor::PackageKind::kVehicle;
      rules.ownVehicle = vehicle;
      rules.caseBlind = caseBlind;
      zantor::EntryPlan plan;
      zantor::InstallFailure failure;
      if (!zantor::PlanEntries(input, rules, plan, failure)) return 0;
      if (failure.error != zantor::InstallError::kNone) continue;
      for (const std::string& file : plan.files) {
        if (!Inside(file, vehicle)) __builtin_trap();
      }
    }
  }
  return 0;
}
