// The `delete` command of the real updatezantor-cli on media in temporary folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/medium.h"
#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::Medium;
using test::ReadFile;
using test::TempDir;
using test::TmpfsMount;

// Holds what one run of the program left behind. The status stays -1 unless the program ended by
// itself, so a failed fork or a death by signal can't be mistaken for one of its own exit codes.
struct CliResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Each test gets two fresh media, which tell apart "the right item was deleted" from "the right
// medium was chosen". Tests change the folders freely, since the next one starts from a newly
// built fixture.
class DeleteCliTest : public ::testing::Test {
 protected:
  DeleteCliTest() : medium_(dir_.path() / "card"), other_(dir_.path() / "other") {
    medium_.WriteConfig("ZT0000000001", "en", "V01.00");
    medium_.AddVehicle("Benz", "V10.20", {"en", "de"});
    medium_.AddVehicle("Benz", "V10.10", {"en"});
    medium_.AddVehicle("TarnisDisplay", "V1.00", {"en"});
    other_.WriteConfig("ZT0000000002", "en", "V01.00");
    other_.AddVehicle("Audi", "V3.00", {"en"});
    // Both runners change into this folder in the child; without it the child would exit with 126
    // before the program starts.
    fs::create_directories(dir_.path() / "work");
  }

  // This is the child's whole environment, because execve replaces the inherited one; a variable
  // set on the test machine does not reach the program. The media are joined with colons as card,
  // then other, then extraMedia_, which therefore has to bring its own leading colon.
  std::vector<std::string> Environment() const {
    return {"LANG=C",
            "LC_ALL=C",
            "PATH=/usr/bin:/bin",
            "HOME=" + (dir_.path() / "work").string(),
            "XDG_DATA_HOME=" + (dir_.path() / "work").string(),
            "UPDATEZANTOR_MEDIA=" + medium_.root().string() + ":" + other_.root().string() +
                extraMedia_};
  }

  // Builds the array that execve expects, closed by a null pointer. The entries point into the
  // given strings, so those must outlive the call and not be modified meanwhile; this is why
  // callers keep args and env in local variables.
  static std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }

  // Runs the program with standard input from /dev/null (not a terminal).
  CliResult Run(std::vector<std::string> args) {
    const std::string program = std::string(ZANTOR_BIN_DIR) + "/updatezantor-cli";
    args.insert(args.begin(), program);
    std::vector<std::string> env = Environment();
    const fs::path outFile = dir_.path() / "stdout";
    const fs::path errFile = dir_.path() / "stderr";
    // Output goes to files instead of pipes, so the parent can simply wait: no pipe can fill up
    // and block the program while nobody reads.
    const pid_t pid = fork();
    if (pid == 0) {
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // The child leaves through _exit, so it neither runs the test program's exit handlers nor
      // flushes its copied stdio buffers a second time. 126 stands for a failed preparation and
      // 127 for a failed execve, which keeps both apart from the 0, 1 and 2 the tests expect.
      if (in < 0 || out < 0 || err < 0 || chdir((dir_.path() / "work").c_str()) != 0) _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      execve(program.c_str(), Pointers(args).data(), Pointers(env).data());
      _exit(127);
    }
    CliResult result;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      result.status = WEXITSTATUS(status);
    }
    result.out = ReadFile(outFile);
    result.err = ReadFile(errFile);
    return result;
  }

  // Runs the program on a terminal and answers its question with `answer`.
  CliResult RunOnTerminal(std::vector<std::string> args, const std::string& answer) {
    const std::string program = std::string(ZANTOR_BIN_DIR) + "/updatezantor-cli";
    args.insert(args.begin(), program);
    std::vector<std::string> env = Environment();
    int master = -1;
    // forkpty makes the new terminal the child's standard input, output and error at once. What
    // the program prints to either stream therefore arrives mixed in result.out, together with the
    // terminal's echo of the answer, and result.err stays empty.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      if (chdir((dir_.path() / "work").c_str()) != 0) _exit(126);
      execve(program.c_str(), Pointers(args).data(), Pointers(env).data());
      _exit(127);
    }
    CliResult result;
    if (pid < 0) return result;
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{master, POLLIN, 0};
      // Waiting at most 200 ms per round lets the loop look at the deadline even when the program
      // prints nothing.
      if (poll(&fd, 1, 200) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO once the program has ended
      result.out.append(buffer, static_cast<size_t>(n));
      // The search covers all output so far, because the prompt may be split between two reads.
      // Since the prompt then stays in the text, the flag is what keeps the answer from being sent
      // again on later reads.
      if (!answered && result.out.find("[y/N]") != std::string::npos) {
        // The newline is needed: a terminal in its usual line mode hands input to the program only
        // once the line is complete.
        const std::string line = answer + "\n";
        EXPECT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        answered = true;
      }
    }
    // Closing before waiting hangs up the terminal. A program still running at the deadline
    // normally ends by that SIGHUP, so the wait below returns and the status stays -1.
    close(master);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    EXPECT_TRUE(answered) << result.out;
    return result;
  }

  // Looks on the first card only; tests that check the second medium ask other_ directly.
  fs::path Version(const std::string& vehicle, const std::string& version) const {
    return medium_.VersionFolder(vehicle, version);
  }

  // Must be declared before the media: members are initialized in this order, and both media take
  // their folders from dir_.path().
  TempDir dir_;
  Medium medium_;
  Medium other_;
  std::string extraMedia_;  // ":root" of further media
};

TEST_F(DeleteCliTest, DeletesTheNamedItemsAndPrintsEachOne) {
  // Names as a user might type them; the inventory's spelling is used.
  const CliResult r =
      Run({"delete", "--serial", "ZT0000000001", "--yes", "BENZ/v10.20/en", "benz/V10.10/EN"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole text is compared, so the order counts too: entries are reported as they were given,
  // in the inventory's spelling ("BENZ/v10.20/en" becomes "benz_V10.20_EN").
  EXPECT_EQ(r.out,
            "Deleting...\nbenz_V10.20_EN deleted.\nbenz_V10.10_EN deleted.\nDeletion finished.\n");
  EXPECT_FALSE(fs::exists(Version("Benz", "V10.20") / "cfg_en.ini"));
  EXPECT_FALSE(fs::exists(Version("Benz", "V10.10") / "cfg_en.ini"));
  // German shares the version folder with the deleted English, so this shows that only the named
  // language went.
  EXPECT_TRUE(fs::exists(Version("Benz", "V10.20") / "cfg_de.ini"));
  EXPECT_TRUE(fs::exists(other_.VersionFolder("Audi", "V3.00") / "cfg_en.ini"));
}

TEST_F(DeleteCliTest, SerialChoosesTheMediumAndJsonReportsTheResult) {
  const CliResult r =
      Run({"--json", "delete", "--serial", "ZT0000000002", "--yes", "audi/V3.00/EN"});
  EXPECT_EQ(r.status, 0) << r.err;
  const nlohmann::json out = nlohmann::json::parse(r.out);
  EXPECT_EQ(out["serial"], "ZT0000000002");
  EXPECT_EQ(out["finished"], true);
  ASSERT_EQ(out["deleted"].size(), 1u);
  EXPECT_EQ(out["deleted"][0]["name"], "audi");
  EXPECT_EQ(out["deleted"][0]["version"], "V3.00");
  EXPECT_EQ(out["deleted"][0]["language"], "EN");
  EXPECT_TRUE(out["notDeleted"].empty());
  EXPECT_FALSE(fs::exists(other_.VersionFolder("Audi", "V3.00") / "cfg_en.ini"));
  EXPECT_TRUE(fs::exists(Version("Benz", "V10.20") / "cfg_en.ini"));
}

TEST_F(DeleteCliTest, RefusesWithoutConfirmationWhenNotOnATerminal) {
  const CliResult r = Run({"delete", "--serial", "ZT0000000001", "benz/V10.20/EN"});
  // Standard input is /dev/null, so no question can be answered; the refusal counts as a usage
  // error (2), unlike a declined question, which gives 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--yes"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(Version("Benz", "V10.20") / "cfg_en.ini"));
}

TEST_F(DeleteCliTest, AsksOnATerminal) {
  // The refusal comes first because it must leave the item in place for the accepted deletion that
  // follows.
  CliResult r = RunOnTerminal({"delete", "--serial", "ZT0000000001", "benz/V10.20/EN"}, "n");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("benz/V10.20/EN"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Nothing deleted"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(Version("Benz", "V10.20") / "cfg_en.ini"));

  r = RunOnTerminal({"delete", "--serial", "ZT0000000001", "benz/V10.20/EN"}, "y");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("benz_V10.20_EN deleted."), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(Version("Benz", "V10.20") / "cfg_en.ini"));
}

// A malformed item is a bad command line (2); one the card does not hold is a
// failure of the work (1). Either way nothing is deleted.
TEST_F(DeleteCliTest, BadItemsFailAndNothingIsDeleted) {
  struct Case {
    const char* item;
    const char* message;
    int status;
  } cases[] = {
      {"benz", "malformed", 2},
      {"benz/V10.20", "malformed", 2},
      {"benz/V10.20/EN/x", "malformed", 2},
      {"/V10.20/EN", "malformed", 2},
      {"benz//EN", "malformed", 2},
      {"benz/V10.20/", "malformed", 2},
      {"benz/V10.20/FR", "not installed", 1},
      {"benz/V9.00/EN", "not installed", 1},
      {"bmw/V10.20/EN", "not installed", 1},
      {"../Benz/V10.20", "not installed", 1},
      {"TarnisDisplay/V1.00/EN", "display program", 2},
      {"tarnisdisplay/V1.00/EN", "display program", 2},
  };
  for (const Case& c : cases) {
    // A valid item beside the bad one is not deleted either.
    const CliResult r =
        Run({"delete", "--serial", "ZT0000000001", "--yes", "benz/V10.20/DE", c.item});
    EXPECT_EQ(r.status, c.status) << c.item;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.item << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << c.item << ": " << r.out;
  }
  EXPECT_TRUE(fs::exists(Version("Benz", "V10.20") / "cfg_de.ini"));
  EXPECT_TRUE(fs::exists(Version("TarnisDisplay", "V1.00") / "cfg_en.ini"));
}

TEST_F(DeleteCliTest, UnknownSerialFails) {
  const CliResult r = Run({"delete", "--serial", "NOSUCH", "--yes", "benz/V10.20/EN"});
  // A serial that matches no medium is a failure (1), not a usage error (2) like a bad item.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("NOSUCH"), std::string::npos) << r.err;
}

TEST_F(DeleteCliTest, MissingItemsArgumentIsAUsageError) {
  const CliResult r = Run({"delete", "--serial", "ZT0000000001", "--yes"});
  EXPECT_EQ(r.status, 2);
}

TEST_F(DeleteCliTest, FoldersDifferingOnlyInCaseLoseWhatTheInventoryListedUnderThem) {
  // Two vehicle folders that differ only in letter case (a case-sensitive
  // file system): each item goes from the folder that holds its version.
  fs::create_directories(medium_.VehiclesFolder() / "BENZ" / "V1.00");
  test::WriteFile(medium_.VehiclesFolder() / "BENZ" / "ICON.BMP", "x");
  test::WriteFile(medium_.VehiclesFolder() / "BENZ" / "V1.00" / "diag.bin", "x");
  test::WriteFile(medium_.VehiclesFolder() / "BENZ" / "V1.00" / "cfg_en.ini", "x");
  const CliResult r =
      Run({"delete", "--serial", "ZT0000000001", "--yes", "benz/V1.00/EN", "benz/V10.10/EN"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("benz_V1.00_EN deleted."), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(medium_.VehiclesFolder() / "BENZ"));
  EXPECT_FALSE(fs::exists(Version("Benz", "V10.10") / "cfg_en.ini"));
  EXPECT_TRUE(fs::exists(Version("Benz", "V10.20") / "cfg_en.ini"));
}

// Entries whose files stay on the medium are failures, named with the cause,
// in the text and in --json alike.
TEST_F(DeleteCliTest, EntriesWhoseFilesStayAreNotDeleted) {
  TmpfsMount card(4 << 20);
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  Medium readOnly(card.path());
  readOnly.WriteConfig("ZT0000000003", "en", "V01.00");
  readOnly.AddVehicle("Ford", "V2.00", {"en", "fr"});
  // The files have to be written before this point, as the medium accepts no changes afterwards.
  ASSERT_TRUE(card.RemountReadOnly());
  extraMedia_ = ":" + card.path().string();
  // A file that is a mount point cannot be unlinked, even by root.
  const fs::path busy = Version("Benz", "V10.20") / "cfg_de.ini";
  ASSERT_EQ(mount(busy.c_str(), busy.c_str(), nullptr, MS_BIND, nullptr), 0) << errno;
  // Removes the bind mount on every way out of the test, including a failed ASSERT, and before the
  // fixture's dir_ is destroyed. MNT_DETACH works even if the file is still in use.
  struct Unmount {
    fs::path path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{busy};

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> deleted;                             // name/version/language
    std::vector<std::pair<std::string, std::string>> notDeleted;  // item, reason
  };
  // In the last case one entry fails and the next is still deleted: a file that cannot be removed
  // does not stop the run, in contrast to the fault in the test above.
  const Case cases[] = {
      {{"--serial", "ZT0000000003", "ford/V2.00/EN"}, {}, {{"ford/V2.00/EN", "read-only"}}},
      {{"--serial", "ZT0000000003", "ford/V2.00/EN", "ford/V2.00/FR"},
       {},
       {{"ford/V2.00/EN", "read-only"}, {"ford/V2.00/FR", "read-only"}}},
      {{"--serial", "ZT0000000001", "benz/V10.20/DE", "benz/V10.10/EN"},
       {"benz/V10.10/EN"},
       {{"benz/V10.20/DE", "could not be removed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    for (const bool json : {false, true}) {
      std::vector<std::string> args = {"delete", "--yes"};
      if (json) args.insert(args.begin(), "--json");
      args.insert(args.end(), c.args.begin(), c.args.end());
      medium_.AddVehicle("Benz", "V10.10", {"en"});  // back after the run before
      const CliResult r = Run(args);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      if (!json) {
        EXPECT_EQ(r.out.find("Deletion finished."), std::string::npos) << r.out;
        for (const auto& [item, reason] : c.notDeleted) {
          EXPECT_NE(r.err.find(item + ": "), std::string::npos) << r.err;
          // Success lines join the parts with underscores while errors keep the slashes, so
          // "ford/V2.00/EN" must be looked for as "ford_V2.00_EN deleted."
          std::string shown = item;
          std::replace(shown.begin(), shown.end(), '/', '_');
          EXPECT_EQ(r.out.find(shown + " deleted."), std::string::npos) << r.out;
        }
        continue;
      }
      const nlohmann::json out = nlohmann::json::parse(r.out);
      EXPECT_EQ(out["finished"], false);
      const auto text = [](const nlohmann::json& e) {
        return e["name"].get<std::string>() + "/" + e["version"].get<std::string>() + "/" +
               e["language"].get<std::string>();
      };
      std::vector<std::string> deleted;
      for (const auto& e : out["deleted"]) deleted.push_back(text(e));
      EXPECT_EQ(deleted, c.deleted);
      // Has to be an ASSERT: the loop below indexes the array by the expected count and would read
      // past its end if entries were missing.
      ASSERT_EQ(out["notDeleted"].size(), c.notDeleted.size()) << r.out;
      for (size_t i = 0; i < c.notDeleted.size(); ++i) {
        EXPECT_EQ(text(out["notDeleted"][i]), c.notDeleted[i].first);
        EXPECT_NE(out["notDeleted"][i]["reason"].get<std::string>().find(c.notDeleted[i].second),
                  std::string::npos)
            << r.out;
      }
    }
  }
  // Checks the media themselves, so the reports above are not the only evidence that the files
  // stayed.
  EXPECT_TRUE(fs::exists(card.path() / "Velmora" / "Vehicles" / "Ford" / "V2.00" / "cfg_en.ini"));
  EXPECT_TRUE(fs::exists(busy));
}

}  // namespace
}  // namespace zantor
