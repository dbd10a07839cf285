// `updatezantor-cli local install` onto a medium that keeps other bytes than
// it was given: the read-back check fails the package and names the file;
// --no-verify skips the check.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "support/flip_medium.h"
#include "support/medium.h"
#include "support/temp_dir.h"

namespace zantor::test {
namespace {

namespace fs = std::filesystem;

// One package is built and then installed on a fresh medium for each case. The second case damages
// the same file as the first, so its success shows that the first failed through the read-back
// check and not through the write. The third shows that an honest medium passes the check.
TEST(VerifyCliTest, AMediumThatChangesWrittenBytesIsCaughtUnlessVerifyIsOff) {
  TempDir dir;
  const fs::path tree = dir.path() / "tree";
  std::string big(400 << 10, '\0');
  // Fills 400 KiB with varying bytes: each is bits 13 to 20 of the product, so i = 0 gives 00 and
  // i = 1 gives BB.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteFile(tree / "Vehicles/BENZ/V10.00/diag.bin", "diag");
  WriteFile(tree / "Vehicles/BENZ/V10.00/big.bin", big);
  WriteFile(dir.path() / "header.ini", "[VER_INFO]\r\ntitle=Benz\r\n");
  const fs::path packages = dir.path() / "packages";
  fs::create_directories(packages);
  CliOptions pack;
  pack.program = std::string(ZANTOR_BIN_DIR) + "/updatezantor-pack";
  const CliRun packed =
      RunCli({"--lang", "en", "--info", "V10.00", "--config", (dir.path() / "header.ini").string(),
              tree.string(), (packages / "BENZ.zip").string()},
             {}, pack);
  // Without the package no case below would mean anything, so the test stops here.
  ASSERT_EQ(packed.exitCode, 0) << packed.err;

  struct Case {
    const char* what;
    std::string pattern;  // of the files whose written bytes the medium changes
    std::vector<std::string> extra;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"the medium changes a file", "*/big.bin", {}, false},
      {"the medium changes a file, not verified", "*/big.bin", {"--no-verify"}, true},
      {"the medium keeps what it gets", "*/nothing", {}, true},
  };
  for (const Case& c : cases) {
    FlipMedium card({c.pattern, 1000, {}});
    // GTEST_SKIP returns from the test, so the remaining cases are not run either.
    if (!card.ok()) GTEST_SKIP() << card.skipReason();
    Medium(card.mountPoint()).WriteConfig("FLIP00000002");
    std::vector<std::string> args = {"local", "install", packages.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const CliRun run = RunCli(args, {card.root()});
    if (c.installed) {
      EXPECT_EQ(run.exitCode, 0) << c.what << "\n" << run.err;
      // Standard output carries the closing line alone; the line about the package is looked for
      // on standard error.
      EXPECT_EQ(run.out, "The update has finished.\n") << c.what;
      EXPECT_NE(run.err.find("BENZ.zip: installed"), std::string::npos) << c.what << run.err;
      continue;
    }
    EXPECT_EQ(run.exitCode, 1) << c.what;
    // A failed install must not print the closing line, so standard output stays empty while the
    // exit code is 1.
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_NE(run.err.find("BENZ.zip: NOT installed"), std::string::npos) << c.what << run.err;
    EXPECT_NE(run.err.find("BENZ.zip: the medium gave back other data than was written to "
                           "Vehicles/BENZ/V10.00/big.bin"),
              std::string::npos)
        << c.what << run.err;
    // "BENZ.zip: NOT installed" does not contain this text, so the search finds a false success
    // message and nothing else.
    EXPECT_EQ(run.err.find("BENZ.zip: installed"), std::string::npos) << c.what << run.err;
  }
}

}  // namespace
}  // namespace zantor::test
