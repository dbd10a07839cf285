#include "core/medium_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

JournalEntry Entry(std::string name, std::string version = "V10.00", std::string language = "EN",
                   std::string since = "2026-12-15T13:39:09Z") {
  return {std::move(name), std::move(version), std::move(language), std::move(since)};
}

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
  EXPECT_EQ(CountLines(text), 1 + journal.entries.size()) << text;
  const Journal read = ParseJournal(text);
  EXPECT_EQ(read.state, JournalState::kRead);
  EXPECT_EQ(read.entries, journal.entries);
  EXPECT_TRUE(read.otherLines.empty());
}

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
  // Written again, they come back unchanged.
  EXPECT_EQ(ParseJournal(FormatJournal(journal)).otherLines, journal.otherLines);
}

TEST(JournalFormat, CrLfLineEndsAreRead) {
  const Journal journal = ParseJournal(
      "UpdateZantor journal 1\r\nentry\tbenz\tV10.00\tEN\t2026-12-15T13:39:09Z\r\nnote\r\n");
  ASSERT_EQ(journal.state, JournalState::kRead);
  EXPECT_EQ(journal.entries, std::vector<JournalEntry>{Entry("benz")});
  EXPECT_EQ(journal.otherLines, std::vector<std::string>{"note"});
}

struct ReadCase {
  const char* name;
  std::function<void(const fs::path& journal)> make;
  JournalState state;
  const char* error;  // part of the error text
};

class JournalReadTest : public ::testing::TestWithParam<ReadCase> {};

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
                   WriteBytes(p, "UpdateZantor journal 2\nentry\tbenz\tV1\tEN\tx\n");
                 },
                 JournalState::kUnreadable, "bad header"},
        ReadCase{"Garbage", [](const fs::path& p) { WriteBytes(p, std::string(100, '\xff')); },
                 JournalState::kUnreadable, "bad header"},
        ReadCase{"TooLarge",
                 [](const fs::path& p) {
                   WriteBytes(p, "UpdateZantor journal 1\n" + std::string(kJournalMaxBytes, 'x'));
                 },
                 JournalState::kUnreadable, "too large"},
        ReadCase{"Folder", [](const fs::path& p) { fs::create_directory(p); },
                 JournalState::kUnreadable, "regular"},
        ReadCase{"Fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
                 JournalState::kUnreadable, "regular"},
        ReadCase{"Symlink",
                 [](const fs::path& p) {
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

  TempDir root_;
};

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
  EXPECT_EQ(journal.entries, (std::vector<JournalEntry>{Entry("audi", "V2.00", "DE"),
                                                        Entry("benz", "v10.00", "EN", "later"),
                                                        Entry("benz", "V10.00", "DE")}));

  ASSERT_TRUE(RemoveJournalEntry(root_.path(), Entry("benz", "V10.00", "EN", "other"), &error));
  ASSERT_TRUE(RemoveJournalEntry(root_.path(), Entry("audi", "V2.00", "DE"), &error));
  EXPECT_EQ(ReadJournal(root_.path()).entries,
            std::vector<JournalEntry>{Entry("benz", "V10.00", "DE")});
  // Removing what is not there changes nothing.
  ASSERT_TRUE(RemoveJournalEntry(root_.path(), Entry("bmw"), &error));
  ASSERT_TRUE(RemoveJournalEntry(root_.path(), Entry("benz", "V10.00", "DE"), &error));
  EXPECT_FALSE(fs::exists(Path()));
  EXPECT_EQ(ReadJournal(root_.path()).state, JournalState::kAbsent);
  ASSERT_TRUE(RemoveJournalEntry(root_.path(), Entry("benz"), &error)) << error;
  EXPECT_TRUE(Others().empty());
}

TEST_F(JournalFileTest, RewritingKeepsLinesItDoesNotUnderstand) {
  WriteBytes(Path(), "UpdateZantor journal 1\nnote\tfrom a later program\n");
  std::string error;
  ASSERT_TRUE(AddJournalEntry(root_.path(), Entry("benz"), &error)) << error;
  ASSERT_TRUE(RemoveJournalEntry(root_.path(), Entry("benz"), &error)) << error;
  EXPECT_EQ(ReadBytes(Path()), "UpdateZantor journal 1\nnote\tfrom a later program\n");
}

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
  while (AddJournalEntry(root_.path(), Entry(longName + std::to_string(added)), &error)) {
    ++added;
    ASSERT_LT(added, kJournalMaxBytes / 1000) << "the journal never filled up";
  }
  EXPECT_NE(error.find("full"), std::string::npos) << error;
  const Journal journal = ReadJournal(root_.path());
  EXPECT_EQ(journal.state, JournalState::kRead);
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
  error.clear();
  EXPECT_FALSE(AddJournalEntry(root_.path(), Entry("benz"), &error));
  EXPECT_NE(error.find(kJournalFileName), std::string::npos) << error;
  EXPECT_TRUE(fs::is_directory(Path()));
}

TEST_F(JournalFileTest, ConcurrentWritersInTwoProcessesKeepEveryEntry) {
  constexpr int kPerProcess = 40;
  pid_t children[2];
  for (int child = 0; child < 2; ++child) {
    children[child] = ::fork();
    ASSERT_GE(children[child], 0);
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

TEST(JournalTime, IsUtcInIsoForm) {
  const std::string now = JournalTimeNow();
  EXPECT_TRUE(std::regex_match(
      now, std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z")))
      << now;
}

}  // namespace
}  // namespace zantor
