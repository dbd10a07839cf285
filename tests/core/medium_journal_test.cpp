#include "core/medium_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "core/leftover_sweep.h"
#include "platform/process_identity.h"
#include "support/ended_process.h"
#include "support/exfat_medium.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

// The fixed default time lets whole entries be compared with ==, and the defaults let a test spell
// out just the fields it is about. The kind is not set here, so an entry counts as a package until
// deviceProgram is set.
JournalEntry Entry(std::string name, std::string version = "V10.00", std::string language = "EN",
                   std::string since = "2026-12-15T13:39:09Z") {
  return {std::move(name), std::move(version), std::move(language), std::move(since)};
}

// Counts line feeds, so a last line without one would not be counted.
size_t CountLines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

TEST(JournalFormat, FieldsWithSeparatorsCannotForgeEntriesOrFields) {
  Journal journal;
  journal.state = JournalState::kRead;
  journal.entries = {
      Entry("benz"),
      Entry("tab\there", "V1\t00", "E\tN"),
      Entry("line\nentry\tforged\tV1\tEN\tnow", "V\r\n2"),
      Entry("back\\slash\\t\\n", "\\x41", "\\"),
      Entry(std::string("nul\0and\x01\x7f", 10), "", ""),
      Entry("\xe5\xa5\x94\xe9\xa9\xb0", "V\xff", "ZH", ""),
  };
  const std::string text = FormatJournal(journal);
  // The header, and each entry twice.
  EXPECT_EQ(CountLines(text), 1 + 2 * journal.entries.size()) << text;
  const Journal read = ParseJournal(text);
  EXPECT_EQ(read.state, JournalState::kRead);
  EXPECT_EQ(read.entries, journal.entries);
  EXPECT_TRUE(read.otherLines.empty());
}

// The first form has no checksum, so a line that fails to parse as an entry cannot be told from a
// foreign line and lands in otherLines. The blank last line is dropped.
TEST(JournalFormat, LinesThatAreNoEntriesAreKeptAsTheyStand) {
  const std::string text =
      "UpdateZantor journal 1\n"
      "entry\tbenz\tV10.00\tEN\t2026-12-15T13:39:09Z\n"
      "entry\ttoo\tfew\tfields\n"
      "entry\tbad\\qescape\tV1\tEN\tx\n"
      "entry\tcut\\x4\tV1\tEN\tx\n"
      "note\tfrom a later program\n"
      "\n";
  const Journal journal = ParseJournal(text);
  ASSERT_EQ(journal.state, JournalState::kRead);
  EXPECT_EQ(journal.entries, std::vector<JournalEntry>{Entry("benz")});
  EXPECT_EQ(journal.otherLines,
            (std::vector<std::string>{"entry\ttoo\tfew\tfields", "entry\tbad\\qescape\tV1\tEN\tx",
                                      "entry\tcut\\x4\tV1\tEN\tx", "note\tfrom a later program"}));
  // Written again, every line comes back as it stood; the broken entries of
  // the first form now count as damaged entries.
  const Journal again = ParseJournal(FormatJournal(journal));
  // The rewritten text spreads the four lines over two lists, which loses their common order, so
  // both sides are sorted before comparing. The three that start with "entry" are now damaged, and
  // the note stays in otherLines.
  std::vector<std::string> lines = again.otherLines;
  for (const DamagedJournalLine& damaged : again.damaged) lines.push_back(damaged.line);
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected = journal.otherLines;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(again.damaged.size(), 3u);
}

// The carriage return must go with the line end; left in place it would become part of the last
// field, and the time would no longer equal the one from Entry.
TEST(JournalFormat, CrLfLineEndsAreRead) {
  const Journal journal = ParseJournal(
      "UpdateZantor journal 1\r\nentry\tbenz\tV10.00\tEN\t2026-12-15T13:39:09Z\r\nnote\r\n");
  ASSERT_EQ(journal.state, JournalState::kRead);
  EXPECT_EQ(journal.entries, std::vector<JournalEntry>{Entry("benz")});
  EXPECT_EQ(journal.otherLines, std::vector<std::string>{"note"});
}

// The journal's temporary file of process `pid` at `root`, as older
// programs named it (without the start time).
fs::path TemporaryOf(const fs::path& root, pid_t pid) {
  return root / (std::string(kJournalFileName) + "." + std::to_string(pid) + ".new");
}

// This process's temporary file at `root`.
fs::path OwnTemporaryOf(const fs::path& root) {
  return root / (std::string(kJournalFileName) + "." + std::to_string(::getpid()) + "-" +
                 std::to_string(OwnStartTime()) + ".new");
}

TEST(JournalFormat, EntriesCarryTheirKindAndAChecksum) {
  Journal journal;
  journal.state = JournalState::kRead;
  journal.entries = {Entry("benz"), Entry("zuvuvodora_V2", "", "EN")};
  journal.entries[1].deviceProgram = true;
  const std::string text = FormatJournal(journal);
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(
          "^UpdateZantor journal 2\n(entry\tbenz\tV10.00\tEN\t[^\t]+\tpackage\t[0-9a-f]{8}\n){2}"
          "(entry\tzuvuvodora_V2\t\tEN\t[^\t]+\tdevice\t[0-9a-f]{8}\n){2}$")))
      << text;
  const Journal read = ParseJournal(text);
  EXPECT_EQ(read.entries, journal.entries);
  EXPECT_TRUE(read.NamesDeviceProgram());
  EXPECT_TRUE(read.damaged.empty());
}

TEST(JournalFormat, EachDamagedLineIsReportedAndTheOthersStillCount) {
  Journal journal;
  journal.state = JournalState::kRead;
  journal.entries = {Entry("benz"), Entry("audi", "V2.00", "DE"), Entry("bmw", "V3.00")};
  // One copy of each entry, as journals were written before: nothing to
  // mend a damaged line from.
  std::string text;
  for (size_t start = 0; start < FormatJournal(journal).size();) {
    const std::string all = FormatJournal(journal);
    const size_t end = all.find('\n', start) + 1;
    const std::string line = all.substr(start, end - start);
    if (text.size() < line.size() || text.substr(text.size() - line.size()) != line) text += line;
    start = end;
  }
  ASSERT_EQ(CountLines(text), 4u) << text;
  // One flipped byte in each place of the second entry line.
  const size_t second = text.find("entry\taudi");
  const size_t end = text.find('\n', second);
  for (size_t at = second; at <= end; ++at) {
    std::string damaged = text;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x04);
    const Journal read = ParseJournal(damaged);
    ASSERT_EQ(read.state, JournalState::kRead) << at;
    // A flipped line end joins two lines into one, which is taken apart
    // again where the line end was.
    const bool joined = at == end;
    EXPECT_EQ(read.entries.size(), joined ? 3u : 2u) << at;
    EXPECT_EQ(read.entries[0], Entry("benz")) << at;
    ASSERT_EQ(read.damaged.size(), joined ? 0u : 1u) << at << ": " << damaged;
    EXPECT_TRUE(read.otherLines.empty()) << at;
    // Written back, the damaged line stays as it is.
    EXPECT_EQ(ParseJournal(FormatJournal(read)).damaged, read.damaged) << at;
  }
  // A damaged line names its version when those fields are intact.
  std::string flipped = text;
  flipped[text.find("\tDE\t") + 1] = 'X';
  const Journal read = ParseJournal(flipped);
  ASSERT_EQ(read.damaged.size(), 1u);
  EXPECT_EQ(read.damaged[0].name, "audi");
  EXPECT_EQ(read.damaged[0].version, "V2.00");
  EXPECT_TRUE(read.NamesVersion("audi", "v2.00"));
  // A header one bit off is still the header; more damage than that
  // blocks: nothing below it can be trusted.
  flipped = text;
  flipped[0] = 'u';
  EXPECT_EQ(ParseJournal(flipped).entries, journal.entries);
  flipped[1] = 'P';
  EXPECT_EQ(ParseJournal(flipped).state, JournalState::kUnreadable);
}

// Lines of the first form end after the time, with no kind and no checksum. Their absence must not
// count as damage, or journals in that form would lose their entries.
TEST(JournalFormat, TheFirstFormIsStillRead) {
  const Journal journal =
      ParseJournal("UpdateZantor journal 1\nentry\tbenz\tV10.00\tEN\t2026-12-15T13:39:09Z\nnote\n");
  ASSERT_EQ(journal.state, JournalState::kRead);
  EXPECT_EQ(journal.entries, std::vector<JournalEntry>{Entry("benz")});
  EXPECT_EQ(journal.otherLines, std::vector<std::string>{"note"});
  EXPECT_TRUE(journal.damaged.empty());
}

// One thing that may lie at the journal's path, and what ReadJournal must make of it.
struct ReadCase {
  const char* name;
  // Gets the full journal path inside an empty root and runs before the read; doing nothing leaves
  // the journal absent.
  std::function<void(const fs::path& journal)> make;
  JournalState state;
  const char* error;  // part of the error text
};

class JournalReadTest : public ::testing::TestWithParam<ReadCase> {};

// Absent means no entries, whereas unreadable means the entries are unknown, so the two must not
// be mixed up. For the unreadable cases the message must give the reason and the file name, and no
// entry may be handed out. The error text of the other cases is not looked at.
TEST_P(JournalReadTest, TellsAbsentReadAndUnreadableApart) {
  TempDir root;
  GetParam().make(JournalPath(root.path()));
  const Journal journal = ReadJournal(root.path());
  EXPECT_EQ(journal.state, GetParam().state);
  if (GetParam().state == JournalState::kUnreadable) {
    EXPECT_NE(journal.error.find(GetParam().error), std::string::npos) << journal.error;
    EXPECT_NE(journal.error.find(kJournalFileName), std::string::npos) << journal.error;
    EXPECT_TRUE(journal.entries.empty());
  }
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores. An empty file is unreadable rather than an empty journal, because even a
// journal without entries has its header line.
INSTANTIATE_TEST_SUITE_P(
    Cases, JournalReadTest,
    ::testing::Values(
        ReadCase{"Absent", [](const fs::path&) {}, JournalState::kAbsent, ""},
        ReadCase{"HeaderOnly", [](const fs::path& p) { WriteBytes(p, "UpdateZantor journal 1\n"); },
                 JournalState::kRead, ""},
        ReadCase{"Empty", [](const fs::path& p) { WriteBytes(p, ""); }, JournalState::kUnreadable,
                 "bad header"},
        ReadCase{"OtherVersion",
                 [](const fs::path& p) {
                   // The entry line would be fine under the first form's header; the number 3
                   // alone gets the file refused.
                   WriteBytes(p, "UpdateZantor journal 3\nentry\tbenz\tV1\tEN\tx\n");
                 },
                 JournalState::kUnreadable, "bad header"},
        ReadCase{"Garbage", [](const fs::path& p) { WriteBytes(p, std::string(100, '\xff')); },
                 JournalState::kUnreadable, "bad header"},
        ReadCase{"TooLarge",
                 [](const fs::path& p) {
                   // The header is valid and 23 bytes long, so the file is 23 bytes over the limit
                   // and its size is the only ground for refusing it.
                   WriteBytes(p, "UpdateZantor journal 1\n" + std::string(kJournalMaxBytes, 'x'));
                 },
                 JournalState::kUnreadable, "too large"},
        ReadCase{"Folder", [](const fs::path& p) { fs::create_directory(p); },
                 JournalState::kUnreadable, "regular"},
        ReadCase{"Fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
                 JournalState::kUnreadable, "regular"},
        ReadCase{"Symlink",
                 [](const fs::path& p) {
                   // The link leads to a journal that would read well, so the refusal must come
                   // from the link itself and not from what it points to.
                   WriteBytes(p.parent_path() / "elsewhere", "UpdateZantor journal 1\n");
                   fs::create_symlink("elsewhere", p);
                 },
                 JournalState::kUnreadable, "regular"}),
    [](const auto& info) { return std::string(info.param.name); });

class JournalFileTest : public ::testing::Test {
 protected:
  fs::path Path() const { return JournalPath(root_.path()); }
  // Names of the files at the root other than the journal: temporary files
  // must never be left behind.
  std::vector<std::string> Others() const {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(root_.path())) {
      if (item.path() != Path()) names.push_back(item.path().filename().string());
    }
    return names;
  }

  // GoogleTest builds a new fixture for each test, so every test starts with an empty root.
  TempDir root_;
};

// Follows one journal from creation to deletion. An entry is replaced when name, version and
// language match, but removed by name and version alone.
TEST_F(JournalFileTest, EntriesComeAndGoAndTheLastOneTakesTheFile) {
  std::string error;
  ASSERT_TRUE(AddJournalEntry(root_.path(), Entry("benz"), &error)) << error;
  ASSERT_TRUE(AddJournalEntry(root_.path(), Entry("audi", "V2.00", "DE"), &error)) << error;
  Journal journal = ReadJournal(root_.path());
  ASSERT_EQ(journal.state, JournalState::kRead);
  EXPECT_EQ(journal.entries,
            (std::vector<JournalEntry>{Entry("benz"), Entry("audi", "V2.00", "DE")}));

  // The same package again replaces its entry (the version folder may be
  // spelt in another case); another language is another package.
  ASSERT_TRUE(AddJournalEntry(root_.path(), Entry("benz", "v10.00", "EN", "later"), &error));
  ASSERT_TRUE(AddJournalEntry(root_.path(), Entry("benz", "V10.00", "DE"), &error));
  journal = ReadJournal(root_.path());
  // The replaced benz entry has moved behind audi: the old one is taken out and the new one goes
  // to the end, with its own spelling and time.
  EXPECT_EQ(journal.entries, (std::vector<JournalEntry>{Entry("audi", "V2.00", "DE"),
                                                        Entry("benz", "v10.00", "EN", "later"),
                                                        Entry("benz", "V10.00", "DE")}));

  // Languages of one version share its files: installing one clears them all.
  ASSERT_TRUE(RemoveJournalEntry(root_.path(), Entry("benz", "V10.00", "FR", "other"), &error));
  EXPECT_EQ(ReadJournal(root_.path()).entries,
            std::vector<JournalEntry>{Entry("audi", "V2.00", "DE")});
  // Removing what is not there changes nothing.
  ASSERT_TRUE(RemoveJournalEntry(root_.path(), Entry("bmw"), &error));
  // The language differs from the entry's DE, yet the entry goes, and as it was the last one the
  // file goes with it. A removal with no journal at all, further down, succeeds too.
  ASSERT_TRUE(RemoveJournalEntry(root_.path(), Entry("audi", "V2.00", "EN"), &error));
  EXPECT_FALSE(fs::exists(Path()));
  EXPECT_EQ(ReadJournal(root_.path()).state, JournalState::kAbsent);
  ASSERT_TRUE(RemoveJournalEntry(root_.path(), Entry("benz"), &error)) << error;
  EXPECT_TRUE(Others().empty());
}

// Any write brings the header up to form 2. The foreign line also keeps the file in being after
// the last entry has gone, since deleting the file would lose that line.
TEST_F(JournalFileTest, RewritingKeepsLinesItDoesNotUnderstand) {
  WriteBytes(Path(), "UpdateZantor journal 1\nnote\tfrom a later program\n");
  std::string error;
  ASSERT_TRUE(AddJournalEntry(root_.path(), Entry("benz"), &error)) << error;
  ASSERT_TRUE(RemoveJournalEntry(root_.path(), Entry("benz"), &error)) << error;
  EXPECT_EQ(ReadBytes(Path()), "UpdateZantor journal 2\nnote\tfrom a later program\n");
}

// Adding and removing both have to read the journal first, and must give up when that fails; a
// rewrite would wipe out content this program cannot interpret.
TEST_F(JournalFileTest, AnUnreadableJournalIsNeverReplaced) {
  const std::string bytes = "UpdateZantor journal 7\nwhat a later program wrote\n";
  WriteBytes(Path(), bytes);
  std::string error;
  EXPECT_FALSE(AddJournalEntry(root_.path(), Entry("benz"), &error));
  EXPECT_NE(error.find("bad header"), std::string::npos) << error;
  EXPECT_FALSE(RemoveJournalEntry(root_.path(), Entry("benz"), &error));
  EXPECT_EQ(ReadBytes(Path()), bytes);
  EXPECT_TRUE(Others().empty());
}

TEST_F(JournalFileTest, AFullJournalRefusesMoreEntriesAndKeepsWhatItHas) {
  std::string error;
  const std::string longName(1000, 'n');
  size_t added = 0;
  // The running number makes each name different, so each call adds an entry rather than replacing
  // one.
  while (AddJournalEntry(root_.path(), Entry(longName + std::to_string(added)), &error)) {
    ++added;
    // An entry takes more than 1000 bytes, so fewer than kJournalMaxBytes / 1000 fit. Reaching
    // that count means the limit is not enforced, and the loop ends instead of filling the disk.
    ASSERT_LT(added, kJournalMaxBytes / 1000) << "the journal never filled up";
  }
  EXPECT_NE(error.find("full"), std::string::npos) << error;
  const Journal journal = ReadJournal(root_.path());
  EXPECT_EQ(journal.state, JournalState::kRead);
  // Only successful calls were counted, so equality shows that the refused entry left the earlier
  // ones alone.
  EXPECT_EQ(journal.entries.size(), added);
  EXPECT_LE(fs::file_size(Path()), kJournalMaxBytes);
}

TEST_F(JournalFileTest, AJournalThatCannotBeWrittenSaysWhy) {
  // A missing medium root.
  std::string error;
  EXPECT_FALSE(AddJournalEntry(root_.path() / "gone", Entry("benz"), &error));
  EXPECT_NE(error.find("gone"), std::string::npos) << error;
  // The journal's name taken by a folder.
  fs::create_directory(Path());
  // Emptied so that the message of the first failure cannot satisfy the check on the second.
  error.clear();
  EXPECT_FALSE(AddJournalEntry(root_.path(), Entry("benz"), &error));
  EXPECT_NE(error.find(kJournalFileName), std::string::npos) << error;
  EXPECT_TRUE(fs::is_directory(Path()));
}

// Each write reads the whole journal and replaces it, so without the lock held across both steps
// one process would overwrite the other's entry.
TEST_F(JournalFileTest, ConcurrentWritersInTwoProcessesKeepEveryEntry) {
  constexpr int kPerProcess = 40;
  pid_t children[2];
  for (int child = 0; child < 2; ++child) {
    children[child] = ::fork();
    ASSERT_GE(children[child], 0);
    // The child leaves through _exit, which skips the fixture's destructor; an ordinary return
    // would let the child clean up the root that the parent and its sibling still use. In the loop
    // the call stands before && ok, so it runs even after an earlier failure.
    if (children[child] == 0) {
      bool ok = true;
      for (int i = 0; i < kPerProcess; ++i) {
        const std::string name = "p" + std::to_string(child) + "-" + std::to_string(i);
        ok = AddJournalEntry(root_.path(), Entry(name)) && ok;
        // Every other entry goes again, as finished installations do.
        if (i % 2 == 1) ok = RemoveJournalEntry(root_.path(), Entry(name)) && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Journal journal = ReadJournal(root_.path());
  ASSERT_EQ(journal.state, JournalState::kRead);
  std::vector<std::string> names;
  for (const JournalEntry& entry : journal.entries) names.push_back(entry.name);
  // How the two processes interleave differs from run to run, so only the set of names is
  // compared: 20 even numbers from each, 40 in all.
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected;
  for (int child = 0; child < 2; ++child) {
    for (int i = 0; i < kPerProcess; i += 2) {
      expected.push_back("p" + std::to_string(child) + "-" + std::to_string(i));
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(Others().empty());
}

TEST_F(JournalFileTest, AFifoAtTheTemporaryNameFailsAtOnce) {
  const fs::path fifo = OwnTemporaryOf(root_.path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // A reader makes the open itself succeed: then only the type check stops it.
  for (bool reader : {false, true}) {
    int readerFd = reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    EXPECT_FALSE(AddJournalEntry(root_.path(), Entry("benz"), &error));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_NE(error.find(fifo.filename().string()), std::string::npos) << error;
    if (readerFd >= 0) ::close(readerFd);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(fs::exists(Path()));
}

TEST_F(JournalFileTest, ALinkAtTheTemporaryNameIsNotFollowed) {
  const fs::path target = root_.path() / "elsewhere";
  WriteBytes(target, "keep");
  fs::create_symlink(target, OwnTemporaryOf(root_.path()));
  std::string error;
  EXPECT_FALSE(AddJournalEntry(root_.path(), Entry("benz"), &error));
  EXPECT_EQ(ReadBytes(target), "keep");
}

TEST_F(JournalFileTest, AHeldLockTimesOutNamingTheMediumAndCanBeStopped) {
  // Another open of the folder: flock conflicts between them as between processes.
  const int holder = ::open(root_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  JournalWriteOptions options;
  options.lockWait = std::chrono::milliseconds(300);
  std::string error;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(AddJournalEntry(root_.path(), Entry("benz"), &error, options));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_NE(error.find(root_.path().string()), std::string::npos) << error;
  EXPECT_NE(error.find("another program"), std::string::npos) << error;

  // Stopped from another thread long before the wait ends.
  std::atomic<bool> stop{false};
  options.lockWait = std::chrono::seconds(60);
  options.cancelled = [&stop] { return stop.load(); };
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
  });
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RemoveJournalEntry(root_.path(), Entry("benz"), &error, options));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(error.find("stopped"), std::string::npos) << error;
  stopper.join();

  // Released, the same call goes through.
  ::close(holder);
  options.cancelled = {};
  EXPECT_TRUE(AddJournalEntry(root_.path(), Entry("benz"), &error, options)) << error;
  EXPECT_FALSE(fs::exists(OwnTemporaryOf(root_.path())));
}

// A writer that died just before its rename leaves a complete journal under the temporary name.
// With no journal beside it, that file is the only record and must count.
TEST_F(JournalFileTest, ALoneWholeTemporaryFileIsReadAndMadeTheJournal) {
  Journal left;
  left.state = JournalState::kRead;
  left.entries = {Entry("benz")};
  const pid_t dead = test::EndedProcessId();
  WriteBytes(TemporaryOf(root_.path(), dead), FormatJournal(left));
  // One whose header was cut does not count.
  WriteBytes(TemporaryOf(root_.path(), dead + 100000), "UpdateZantor jour");

  Journal journal = ReadJournal(root_.path());
  ASSERT_EQ(journal.state, JournalState::kRead);
  EXPECT_EQ(journal.entries, left.entries);
  // readFrom names the file the entries came from; it is empty again once they are read from the
  // journal itself, as checked below.
  EXPECT_EQ(journal.readFrom, TemporaryOf(root_.path(), dead));

  // The next write keeps its entries and clears the dead writer's files.
  std::string error;
  ASSERT_TRUE(AddJournalEntry(root_.path(), Entry("audi", "V2.00", "DE"), &error)) << error;
  journal = ReadJournal(root_.path());
  EXPECT_EQ(journal.entries,
            (std::vector<JournalEntry>{Entry("benz"), Entry("audi", "V2.00", "DE")}));
  EXPECT_TRUE(journal.readFrom.empty());
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(Others().empty()) << Others().front();
}

// Removing the last entry deletes the journal, and a whole temporary file alone at the root is
// read in its place. The leftover must therefore go as well, or benz would reappear.
TEST_F(JournalFileTest, ARemovedJournalDoesNotComeBackFromAStaleTemporaryFile) {
  std::string error;
  ASSERT_TRUE(AddJournalEntry(root_.path(), Entry("benz"), &error)) << error;
  // A writer that died before its rename; the journal is still there.
  fs::copy_file(Path(), TemporaryOf(root_.path(), test::EndedProcessId()));
  ASSERT_TRUE(RemoveJournalEntry(root_.path(), Entry("benz"), &error)) << error;
  EXPECT_EQ(ReadJournal(root_.path()).state, JournalState::kAbsent);
  EXPECT_TRUE(Others().empty());
}

TEST_F(JournalFileTest, LeftoversOfEndedProcessesGoAndThoseOfRunningOnesStay) {
  const pid_t dead = test::EndedProcessId();
  // The parent process is running for as long as the test does, so its id stands for a writer
  // still at work.
  const pid_t live = ::getppid();
  const fs::path version = root_.path() / "Velmora/Vehicles/BENZ/V10.00";
  fs::create_directories(version);
  const std::string deadCopy = ".uzcopy-" + std::to_string(dead) + "-0.tmp";
  const std::string liveCopy = ".uzcopy-" + std::to_string(live) + "-3.tmp";
  // Besides the two real copies come near misses that must stay: one without a process id, one
  // without the leading dot, and an ordinary file.
  for (const std::string& name : {deadCopy, liveCopy, std::string(".uzcopy-x-0.tmp"),
                                  std::string("uzcopy-1-0.tmp"), std::string("diag.bin")}) {
    WriteBytes(version / name, "partial");
  }
  std::string error;
  // Added before the temporary files are written, because a journal write itself clears those of
  // dead writers and would leave less for the call under test.
  ASSERT_TRUE(AddJournalEntry(root_.path(), Entry("benz"), &error)) << error;
  WriteBytes(TemporaryOf(root_.path(), dead), "UpdateZantor jou");
  WriteBytes(TemporaryOf(root_.path(), live), "UpdateZantor jou");

  const MediumLeftovers report = RemoveMediumLeftovers(root_.path());
  std::vector<std::string> removed = report.removed;
  std::sort(removed.begin(), removed.end());
  // Removed files are reported relative to the root, and just the dead process's two are among
  // them.
  EXPECT_EQ(removed, (std::vector<std::string>{TemporaryOf(root_.path(), dead).filename().string(),
                                               "Velmora/Vehicles/BENZ/V10.00/" + deadCopy}));
  EXPECT_TRUE(report.failed.empty());
  EXPECT_TRUE(fs::exists(version / liveCopy));
  EXPECT_TRUE(fs::exists(version / ".uzcopy-x-0.tmp"));
  EXPECT_TRUE(fs::exists(version / "diag.bin"));
  EXPECT_TRUE(fs::exists(TemporaryOf(root_.path(), live)));
  EXPECT_EQ(ReadJournal(root_.path()).entries, std::vector<JournalEntry>{Entry("benz")});
}

TEST(JournalFullMedium, AnEntryIsRemovedOnAFullExfatCard) {
  test::ExfatMedium card(8ull << 20);
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  const fs::path root = card.mountPoint();
  std::string error;
  ASSERT_TRUE(AddJournalEntry(root, Entry("benz"), &error)) << error;
  ASSERT_TRUE(AddJournalEntry(root, Entry("audi", "V2.00", "DE"), &error)) << error;
  // Fill every cluster.
  {
    const int fd = ::open((root / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 16, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    for (const size_t small : {4096u, 512u, 1u}) {
      while (::write(fd, block.data(), small) > 0) {
      }
    }
    ::fsync(fd);
    ::close(fd);
  }
  ASSERT_FALSE(AddJournalEntry(root, Entry("bmw", "V3.00"), &error)) << "the card is not full";
  ASSERT_TRUE(RemoveJournalEntry(root, Entry("benz"), &error)) << error;
  const Journal journal = ReadJournal(root);
  ASSERT_EQ(journal.state, JournalState::kRead);
  EXPECT_EQ(journal.entries, std::vector<JournalEntry>{Entry("audi", "V2.00", "DE")});
  EXPECT_TRUE(journal.damaged.empty());
  EXPECT_FALSE(fs::exists(OwnTemporaryOf(root)));
}

// Entries are stamped in this 20-character form, as in 2026-12-15T13:39:09Z. The seconds pattern
// also lets a leap second, 60, through.
TEST(JournalTime, IsUtcInIsoForm) {
  const std::string now = JournalTimeNow();
  EXPECT_TRUE(std::regex_match(
      now, std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z")))
      << now;
}

}  // namespace
}  // namespace zantor
