/*
 * Writes and reads whole files in binary mode, so the bytes pass through unchanged.
 */
#include "support/file_bytes.h"

#include <fstream>
#include <iterator>

namespace zantor::test {

namespace fs = std::filesystem;

void WriteBytes(const fs::path& path, std::string_view bytes) {
  // A bare file name has no parent path, so there is no folder to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zantor::test
