// Package files for the local source and local install tests: built by our
// packer, or with an archive written by Python's zipfile (an independent
// writer) behind a header assembled here.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "install/installer.h"
#include "install/local_source.h"
#include "package_writer.h"
#include "platform/codepage.h"
#include "platform/ini_profile.h"
#include "support/temp_dir.h"

namespace zantor::test {

// The header of a package: "QK", code, checkValue, infoText, ansiText,
// dataLength 0, checksum, spare byte, configLength and the config block.
inline std::string PackageHeaderBytes(std::string_view code, std::string_view infoUtf8,
                                      std::string_view config = {}, uint32_t checkValue = 46) {
  std::string out = "QK";
  out.push_back(code.size() > 0 ? code[0] : '\0');
  out.push_back(code.size() > 1 ? code[1] : '\0');
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((checkValue >> (8 * i)) & 0xff));
  std::u16string info = Utf8ToUtf16(infoUtf8);
  info.resize(10, u'\0');
  for (char16_t unit : info) {
    out.push_back(static_cast<char>(unit & 0xff));
    out.push_back(static_cast<char>(unit >> 8));
  }
  out.append(20, '\0');  // ansiText
  out.append(4, '\0');   // dataLength 0
  uint8_t x = 0;
  for (char c : out) x ^= static_cast<uint8_t>(c);
  out.push_back(static_cast<char>(x));
  out.push_back('\0');  // spare byte
  out.push_back(static_cast<char>(config.size() & 0xff));
  out.push_back(static_cast<char>(config.size() >> 8));
  out.append(config);
  return out;
}

struct PyEntry {
  enum Kind { kFile, kFolder, kLink };
  std::string name;  // UTF-8
  std::string data;
  Kind kind = kFile;
  bool stored = false;  // else deflated
};

inline std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

struct PyPackage {
  std::filesystem::path path;
  std::string header;  // bytes in front of the archive (empty: a plain zip)
  std::vector<PyEntry> entries;
};

// Writes each package: its header followed by a zip archive that Python's
// zipfile makes of its entries, in their order (duplicates allowed). One
// Python run for all of them.
inline void WritePythonPackages(const std::vector<PyPackage>& packages) {
  TempDir work;
  std::string script =
      "import sys, warnings, zipfile\n"
      "warnings.simplefilter('ignore')\n"
      "def add(z, name, data, kind, stored):\n"
      "    zi = zipfile.ZipInfo(bytes.fromhex(name).decode('utf-8'), (2024, 5, 1, 12, 0, 0))\n"
      "    zi.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED\n"
      "    zi.create_system = 3\n"
      "    if kind == 1: zi.external_attr = (0o40755 << 16) | 0x10\n"
      "    elif kind == 2: zi.external_attr = 0o120777 << 16\n"
      "    else: zi.external_attr = 0o100644 << 16\n"
      "    z.writestr(zi, bytes.fromhex(data))\n";
  for (size_t i = 0; i < packages.size(); ++i) {
    const std::filesystem::path zip = work.path() / (std::to_string(i) + ".zip");
    script += "z = zipfile.ZipFile(bytes.fromhex('" + Hex(zip.string()) + "').decode(), 'w')\n";
    for (const PyEntry& e : packages[i].entries) {
      script += "add(z, '" + Hex(e.name) + "', '" + Hex(e.data) + "', " +
                std::to_string(static_cast<int>(e.kind)) + ", " + (e.stored ? "True" : "False") +
                ")\n";
    }
    script += "z.close()\n";
  }
  WriteFile(work.path() / "make.py", script);
  const std::string command = "python3 -S '" + (work.path() / "make.py").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (size_t i = 0; i < packages.size(); ++i) {
    WriteFile(packages[i].path,
              packages[i].header + ReadFile(work.path() / (std::to_string(i) + ".zip")));
  }
}

inline void WritePythonPackage(const std::filesystem::path& out, std::string_view header,
                               const std::vector<PyEntry>& entries) {
  WritePythonPackages({PyPackage{out, std::string(header), entries}});
}

// Builds a package with our packer from `files` (relative path -> content).
inline void WritePackedPackage(const std::filesystem::path& out,
                               const std::map<std::string, std::string>& files,
                               std::string_view code = "en", std::string_view info = "V1.0",
                               std::string_view config = "[VER_INFO]\r\ntitle=Header\r\n") {
  TempDir work;
  const std::filesystem::path folder = work.path() / "tree";
  std::filesystem::create_directories(folder);
  for (const auto& [name, content] : files) {
    if (!name.empty() && name.back() == '/') {
      std::filesystem::create_directories(folder / name);
    } else {
      WriteFile(folder / name, content);
    }
  }
  PackOptions options;
  options.languageCode = std::string(code);
  options.infoText = std::string(info);
  if (!config.empty()) {
    WriteFile(work.path() / "config.ini", config);
    options.configFile = work.path() / "config.ini";
  }
  options.folder = folder;
  options.output = out;
  std::filesystem::create_directories(out.parent_path());
  std::string error;
  ASSERT_TRUE(WritePackage(options, error)) << error;
}

// Flips one byte of the first occurrence of `marker` in the file, so the
// entry holding it fails its CRC check.
inline void DamageFile(const std::filesystem::path& file, std::string_view marker) {
  std::string bytes = ReadFile(file);
  const size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  bytes[at] ^= 0x20;
  WriteFile(file, bytes);
}

// Title and size as unpacking the archive gives them: extract, search the
// tree for the configuration file, read its title, add up the tree.
struct Unpacked {
  uint64_t size = 0;
  std::optional<std::string> title;
};

inline Unpacked UnpackForReference(const std::filesystem::path& package,
                                   const ScanLanguage& language) {
  Unpacked result;
  const std::filesystem::path folder = MakePrivateFolder("zantor-reference");
  EXPECT_FALSE(folder.empty());
  EXPECT_TRUE(ExtractArchive(package, folder));
  std::filesystem::path config;
  if (FindFileInTree(folder, "cfg_" + language.code + ".ini", config) ||
      FindFileInTree(folder, "cfg_en.ini", config)) {
    result.title = GetProfileText(config, "VER_INFO", "title", "", language.codePage);
  }
  result.size = TreeSize(folder);
  RemoveTree(folder);
  return result;
}

}  // namespace zantor::test
