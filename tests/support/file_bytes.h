#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zantor::test {

// Writes `bytes` to `path`, creating its folders; replaces what was there.
void WriteBytes(const std::filesystem::path& path, std::string_view bytes);
// The whole file; empty when it cannot be read.
std::string ReadBytes(const std::filesystem::path& path);

}  // namespace zantor::test
