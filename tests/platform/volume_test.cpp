#include "platform/volume.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "support/temp_dir.h"

namespace zantor {
namespace {

TEST(Volume, FreeBytesOfATemporaryFolder) {
  test::TempDir dir;
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &st), 0);
  auto free = FreeBytes(dir.path());
  ASSERT_TRUE(free);
  // All free blocks, not only those available to ordinary users.
  EXPECT_GE(*free, static_cast<uint64_t>(st.f_bavail) * st.f_frsize);
  EXPECT_LE(*free, static_cast<uint64_t>(st.f_blocks) * st.f_frsize);
  // A file inside reports the same volume.
  test::WriteFile(dir.path() / "f", "x");
  EXPECT_TRUE(FreeBytes(dir.path() / "f"));
  EXPECT_FALSE(FreeBytes(dir.path() / "missing"));
}

TEST(Volume, SyncFileSystem) {
  test::TempDir dir;
  test::WriteFile(dir.path() / "f", "data");
  EXPECT_TRUE(SyncFileSystem(dir.path()));
  EXPECT_TRUE(SyncFileSystem(dir.path() / "f"));
  EXPECT_FALSE(SyncFileSystem(dir.path() / "missing"));
}

}  // namespace
}  // namespace zantor
