#include "support/online_package.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "package_writer.h"
#include "support/temp_dir.h"

namespace zantor::test {

std::filesystem::path MakePackage(const std::filesystem::path& folder, const std::string& name,
                                  const std::string& version, const std::string& language,
                                  size_t extraBytes, size_t pieces) {
  TempDir content;
  const bool device = name == "ZuvuvoDora" || name == "zuvuvodora";
  if (device) {
    WriteFile(content.path() / "cfg.ini", "[SN]\r\nSN=\r\n[VERSION]\r\nSW=" + version + "\r\n");
    WriteFile(content.path() / "program.bin", "device program " + version);
  } else {
    const auto versionFolder = content.path() / "Vehicles" / name / version;
    WriteFile(versionFolder / "diag.bin", "diag " + name + " " + version);
    if (extraBytes > 0) {
      std::string filler(extraBytes, '\0');
      std::mt19937 random(42);
      for (char& c : filler) c = static_cast<char>(random());
      pieces = std::max<size_t>(pieces, 1);
      const size_t each = (extraBytes + pieces - 1) / pieces;
      for (size_t i = 0; i < pieces && i * each < extraBytes; ++i) {
        const std::string file = i == 0 ? "data.bin" : "data" + std::to_string(i) + ".bin";
        WriteFile(versionFolder / file, filler.substr(i * each, each));
      }
    }
  }
  TempDir configDir;
  const auto config = configDir.path() / "cfg.ini";
  WriteFile(config, "[VER_INFO]\r\ntitle=" + name + "\r\n");
  PackOptions options;
  options.languageCode = language;
  options.infoText = name.substr(0, 10);
  options.configFile = config;
  options.folder = content.path();
  options.output = folder / (name + "_" + version + "_" + language + ".zip");
  std::string error;
  EXPECT_TRUE(WritePackage(options, error)) << error;
  return options.output;
}

}  // namespace zantor::test
