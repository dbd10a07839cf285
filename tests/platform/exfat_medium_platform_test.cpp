// Platform services on a real exFAT medium, where modes and owners do not exist.
#include <gtest/gtest.h>

#include "platform/directory.h"
#include "platform/ini_profile.h"
#include "platform/volume.h"
#include "support/exfat_medium.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

TEST(ExfatMediumPlatform, ProfileWritesVolumeAndCaseResolution) {
  test::ExfatMedium card;
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  const auto cfg = card.mountPoint() / "Velmora" / "cfg.ini";
  test::WriteFile(cfg, "[SN]\r\nSN=OLD\r\n[CFG_INFO]\r\nlanguage=cn\r\n");

  ASSERT_TRUE(WriteProfileString(cfg, "sn", "SN", "ZT0012345678"));
  ASSERT_TRUE(WriteProfileString(cfg, "VERSION", "SW", "V02.00"));
  EXPECT_EQ(
      test::ReadFile(cfg),
      "[SN]\r\nSN=ZT0012345678\r\n[CFG_INFO]\r\nlanguage=cn\r\n\r\n[VERSION]\r\nSW=V02.00\r\n");
  // Only cfg.ini is left in the folder: no temporary file stays behind.
  EXPECT_EQ(ListDirectory(card.mountPoint() / "Velmora").size(), 1u);
  EXPECT_EQ(ResolveNoCase(card.mountPoint(), "VELMORA/CFG.INI"), cfg);

  auto free = FreeBytes(card.mountPoint());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_LE(*free, 64ull << 20);
  EXPECT_TRUE(SyncFileSystem(card.mountPoint()));
}

}  // namespace
}  // namespace zantor
