// updatezantor-pack: builds a package file from a folder, or checks one.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "cli/command_line.h"
#include "package_writer.h"
#include "platform/shown_text.h"

namespace {

// Makes a raw header field fit for the terminal: the text ends at the first zero byte, and bytes
// outside printable ASCII become escapes. "en" followed by zeros prints as en, and a byte 0xe9
// prints as \xe9.
std::string Printable(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    // Where char is signed, a byte such as 0xe9 would be negative and print as ffffffe9 without
    // this cast.
    auto u = static_cast<unsigned char>(c);
    if (u == 0) break;
    if (u >= 0x20 && u < 0x7f) {
      out.push_back(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    }
  }
  return out;
}

int Verify(const std::string& file) {
  zantor::PackageReport report;
  std::string error;
  bool ok = zantor::VerifyPackage(file, report, error);
  if (!ok) {
    std::fprintf(stderr, "%s: invalid package: %s\n", zantor::ShownText(file).c_str(),
                 zantor::ShownText(error).c_str());
    return 1;
  }
  const zantor::PackageHeader& h = report.header;
  std::printf("file:          %s (%llu bytes)\n", zantor::ShownText(file).c_str(),
              static_cast<unsigned long long>(report.fileSize));
  std::printf("languageCode:  %s\n", Printable(h.languageCode).c_str());
  std::printf("checkValue:    %u\n", h.checkValue);
  std::printf("infoText:      %s\n", zantor::ShownText(h.infoText).c_str());
  std::printf("ansiText:      %s\n", Printable(h.ansiText).c_str());
  std::printf("dataLength:    %u\n", h.dataLength);
  std::printf("checksum:      0x%02x\n", h.checksum);
  std::printf("spareByte:     0x%02x\n", h.spareByte);
  std::printf("configLength:  %u\n", h.configLength);
  std::printf("archive:       at offset %llu, %llu entries, %llu bytes unpacked\n",
              static_cast<unsigned long long>(h.archiveOffset),
              static_cast<unsigned long long>(report.archiveEntries),
              static_cast<unsigned long long>(report.archiveBytes));
  return 0;
}

}  // namespace

// The operations catch their own exceptions; anything else ends the program
// as std::terminate would.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  CLI::App app{
      "Builds a package file (binary header + zip archive of FOLDER) for the device update "
      "tool, or checks one.\n\n"
      "  updatezantor-pack --lang CODE --info TEXT [--config FILE] [--check-value N] "
      "[--data FILE] [--ansi TEXT] FOLDER OUT\n"
      "  updatezantor-pack --verify FILE\n"};
  app.footer(
      "\nThe archive holds FOLDER's content with names relative to it, so FOLDER should look "
      "like the device's Velmora folder (for example Vehicles/BENZ/V10.00/diag.bin).\n"
      "The --config file is installed beside the package's diag.bin as cfg_<CODE>.ini, "
      "CODE in capitals; it is the language configuration ([VER_INFO] title=...). Without "
      "it the block is empty and the installer writes an empty file.\n"
      "The --data block and the ANSI text are opaque to the device update tool; they are "
      "covered by the header checksum and are not installed.\n"
      "--verify checks magic, check value, checksum, the configuration block and every "
      "archive entry (name, size, CRC); it prints the header fields, or the reason and exit "
      "status 1 when the package is invalid.");
  zantor::PackOptions options;
  std::string verify;
  std::string folder;
  std::string output;
  std::string configFile;
  std::string dataFile;
  int64_t checkValue = 0;
  auto* verifyOpt =
      app.add_option("--verify", verify, "check the package FILE and print its header")
          ->check(CLI::ExistingFile);
  auto* lang = app.add_option("--lang", options.languageCode,
                              "package language, one or two letters (for example en)");
  auto* info = app.add_option("--info", options.infoText,
                              "information text shown in the local update list, at most 10 "
                              "UTF-16 units");
  auto* config =
      app.add_option("--config", configFile, "language configuration file (INI, at most 768 bytes)")
          ->check(CLI::ExistingFile);
  auto* check = app.add_option("--check-value", checkValue,
                               "header check value (default 46; readers refuse values below 46)")
                    ->check(CLI::Range(int64_t{0}, int64_t{0xffffffffLL}));
  auto* data = app.add_option("--data", dataFile, "opaque data block, covered by the checksum")
                   ->check(CLI::ExistingFile);
  auto* ansi = app.add_option("--ansi", options.ansiText, "ANSI text field, at most 20 bytes");
  auto* folderOpt = app.add_option("FOLDER", folder, "folder whose content becomes the archive");
  auto* outOpt = app.add_option("OUT", output, "package file to write");
  for (CLI::Option* o : {lang, info, config, check, data, ansi, folderOpt, outOpt}) {
    verifyOpt->excludes(o);
  }
  zantor::cli::AddVersionAndExitStatus(app, "updatezantor-pack");
  if (auto status = zantor::cli::ParseCommandLine(app, argc, argv)) return *status;

  if (!verify.empty()) return Verify(verify);
  if (options.languageCode.empty() || info->count() == 0 || folder.empty() || output.empty()) {
    std::fprintf(stderr, "%s", app.help().c_str());
    std::fprintf(stderr, "\nerror: --lang, --info, FOLDER and OUT are required\n");
    return 2;
  }
  if (!configFile.empty()) options.configFile = configFile;
  if (!dataFile.empty()) options.dataFile = dataFile;
  if (check->count() > 0) options.checkValue = checkValue;
  options.folder = folder;
  options.output = output;
  std::string error;
  if (!zantor::WritePackage(options, error)) {
    std::fprintf(stderr, "updatezantor-pack: %s\n", zantor::ShownText(error).c_str());
    return 1;
  }
  return 0;
}
