// Packages as the update server offers them, built with the package writer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace zantor::test {

// Writes name_version_language.zip into `folder`: a vehicle package whose
// archive holds Vehicles/<name>/<version>/diag.bin (plus `extraBytes` of
// incompressible filler, in `pieces` files data.bin, data1.bin, ...), or the
// device program package with a cfg.ini.
std::filesystem::path MakePackage(const std::filesystem::path& folder, const std::string& name,
                                  const std::string& version, const std::string& language,
                                  size_t extraBytes = 0, size_t pieces = 1);

}  // namespace zantor::test
