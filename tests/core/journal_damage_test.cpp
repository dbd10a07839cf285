// A journal that a card damaged by one flipped bit: with its two copies of
// each entry it is mended, and with no intact copy left, no version on the
// card is listed as installed, whichever byte the bit was in.
#include <gtest/gtest.h>

#include "core/inventory.h"
#include "core/medium_journal.h"
#include "support/file_bytes.h"
#include "support/medium.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;

const JournalEntry kCut{"benz", "V10.00", "EN", "2026-12-15T13:39:09Z"};

std::string JournalText(const std::vector<JournalEntry>& entries) {
  Journal journal;
  journal.state = JournalState::kRead;
  journal.entries = entries;
  return FormatJournal(journal);
}

// A card on which benz V10.00 EN was cut after its files (the inventory's
// marks included) were copied, and audi V2 is installed whole.
class JournalDamageTest : public ::testing::Test {
 protected:
  JournalDamageTest() : medium_(dir_.path() / "card") {
    medium_.WriteConfig("DMG1", "en");
    medium_.AddVehicle("BENZ", "V10.00", {"en"});
    medium_.AddVehicle("AUDI", "V2", {"en"});
  }

  // True when the inventory lists benz V10.00 as installed (verified).
  bool ListsCutAsInstalled(const std::string& journal, bool* audiUnverified = nullptr) {
    test::WriteBytes(JournalPath(medium_.root()), journal);
    const Inventory inventory = ReadInventory(medium_.rootString(), 1252);
    bool listed = false;
    for (const VehicleInfo& vehicle : inventory.vehicles) {
      if (vehicle.name == "benz" && vehicle.versions.count("V10.00") != 0 && !vehicle.unverified) {
        listed = true;
      }
      if (vehicle.name == "audi" && audiUnverified != nullptr) *audiUnverified = vehicle.unverified;
    }
    return listed;
  }

  test::TempDir dir_;
  test::Medium medium_;
};

TEST_F(JournalDamageTest, AnyFlippedBitOfATwoCopyJournalIsMended) {
  const std::string text = JournalText({kCut});
  const std::string lineText = text.substr(text.find('\n') + 1);
  // The entry stands twice, line for line.
  ASSERT_EQ(lineText.substr(0, lineText.size() / 2), lineText.substr(lineText.size() / 2));
  for (size_t at = 0; at < text.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string flipped = text;
      flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
      const Journal journal = ParseJournal(flipped);
      const std::string where = "byte " + std::to_string(at) + " bit " + std::to_string(bit);
      // The form number: another form, which is not guessed at.
      if (at == text.find('\n') - 1) {
        EXPECT_EQ(journal.state, JournalState::kUnreadable) << where;
        EXPECT_TRUE(journal.Unverified()) << where;
        continue;
      }
      ASSERT_EQ(journal.state, JournalState::kRead) << where;
      EXPECT_EQ(journal.entries, std::vector<JournalEntry>{kCut}) << where;
      EXPECT_TRUE(journal.damaged.empty()) << where << ": " << journal.damaged[0].line;
      EXPECT_FALSE(journal.Unverified()) << where;
      bool audiUnverified = true;
      EXPECT_FALSE(ListsCutAsInstalled(flipped, &audiUnverified)) << where;
      EXPECT_FALSE(audiUnverified) << where;
    }
  }
}

// One copy only (as the journal was written before), or both copies hit in
// the same field: nothing is left to mend it from, and every version is
// unverified, whatever the damaged line now seems to name.
TEST_F(JournalDamageTest, WithNoIntactCopyLeftNoVersionIsListedAsInstalled) {
  const std::string two = JournalText({kCut});
  const size_t headerEnd = two.find('\n') + 1;
  const std::string line = two.substr(headerEnd, (two.size() - headerEnd) / 2);
  const std::string one = two.substr(0, headerEnd) + line;
  for (size_t at = 0; at + 1 < line.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      const std::string where = "byte " + std::to_string(at) + " bit " + std::to_string(bit);
      std::string single = one;
      single[headerEnd + at] = static_cast<char>(single[headerEnd + at] ^ (1 << bit));
      bool audiUnverified = false;
      EXPECT_FALSE(ListsCutAsInstalled(single, &audiUnverified)) << "one copy, " << where;
      EXPECT_TRUE(audiUnverified) << "one copy, " << where;

      std::string both = two;
      both[headerEnd + at] = static_cast<char>(both[headerEnd + at] ^ (1 << bit));
      both[headerEnd + line.size() + at] =
          static_cast<char>(both[headerEnd + line.size() + at] ^ (1 << bit));
      audiUnverified = false;
      EXPECT_FALSE(ListsCutAsInstalled(both, &audiUnverified)) << "both copies, " << where;
      EXPECT_TRUE(audiUnverified) << "both copies, " << where;
    }
  }
  // The flip the card made: "benz" read as "bdnz".
  std::string bdnz = one;
  bdnz[bdnz.find("benz") + 1] ^= 0x01;
  ASSERT_NE(bdnz.find("bdnz"), std::string::npos);
  EXPECT_FALSE(ListsCutAsInstalled(bdnz));
  EXPECT_EQ(ReadJournal(medium_.root()).damaged.size(), 1u);
}

TEST_F(JournalDamageTest, ADamagedLineGoesWithAnInstallOfAnyVersionOrWhenCleared) {
  std::string bdnz = JournalText({kCut, {"audi", "V3", "DE", "2026-12-15T13:39:09Z"}});
  // Both copies of the benz entry hit; audi's stay intact.
  for (int copy = 0; copy < 2; ++copy) {
    const size_t at = bdnz.find("benz");
    bdnz[at + 1] = 'd';
  }
  test::WriteBytes(JournalPath(medium_.root()), bdnz);
  ASSERT_EQ(ReadJournal(medium_.root()).damaged.size(), 2u);

  // An install of another version that went well clears the damage, and
  // nothing else.
  ASSERT_TRUE(RemoveJournalEntry(medium_.root(), {"ford", "V1", "EN", ""}));
  Journal after = ReadJournal(medium_.root());
  EXPECT_TRUE(after.damaged.empty());
  EXPECT_EQ(after.entries.size(), 1u);
  EXPECT_EQ(after.entries[0].name, "audi");
  // Both copies of what was kept are written anew.
  EXPECT_EQ(test::ReadBytes(JournalPath(medium_.root())), JournalText(after.entries));

  test::WriteBytes(JournalPath(medium_.root()), bdnz);
  size_t cleared = 0;
  std::string error;
  ASSERT_TRUE(ClearDamagedJournalLines(medium_.root(), &cleared, &error)) << error;
  EXPECT_EQ(cleared, 2u);
  after = ReadJournal(medium_.root());
  EXPECT_TRUE(after.damaged.empty());
  EXPECT_FALSE(after.Unverified());
  EXPECT_EQ(after.entries.size(), 1u);
  // Nothing damaged: nothing to clear, and the file is left alone.
  const std::string kept = test::ReadBytes(JournalPath(medium_.root()));
  ASSERT_TRUE(ClearDamagedJournalLines(medium_.root(), &cleared, &error)) << error;
  EXPECT_EQ(cleared, 0u);
  EXPECT_EQ(test::ReadBytes(JournalPath(medium_.root())), kept);
}

}  // namespace
}  // namespace zantor
