/*
 * Checks the folders the program works out for itself: where its executable lies, where it was
 * started and where user data goes. Callers can append a file name directly, because each folder
 * ends in a slash.
 */
#include "platform/program_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;

TEST(ProgramPaths, ExecutableFolderHoldsThisTest) {
  const std::string folder = ExecutableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  // The name of the test binary is spelled out here, so it has to change together with the build
  // target.
  EXPECT_TRUE(fs::exists(fs::path(folder) / "zantor_platform_tests"));
}

TEST(ProgramPaths, StartupDirectoryIgnoresLaterChanges) {
  const std::string before = StartupWorkingDirectory();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back(), '/');
  test::TempDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  const std::string after = StartupWorkingDirectory();
  // The old folder is restored before the comparison and while `dir` still exists, so later tests
  // do not start in a temporary folder.
  fs::current_path(old);
  EXPECT_EQ(after, before);
}

// Sets a variable for one scope, or unsets it when the value is null, and puts the old state back
// at the end. Only the pointer to the name is kept, so the name must outlive the object, as a
// literal does.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty optional means the variable was not set, which is different from being set to an empty
  // string.
  std::optional<std::string> old_;
};

// A relative XDG_DATA_HOME is passed over in favour of HOME, and a slash at the end of HOME is not
// doubled.
TEST(ProgramPaths, UserDataFolder) {
  {
    ScopedEnv data("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(UserDataFolder(), "/srv/data/updatezantor/");
  }
  {
    ScopedEnv data("XDG_DATA_HOME", "relative/ignored");
    ScopedEnv home("HOME", "/home/anna");
    EXPECT_EQ(UserDataFolder(), "/home/anna/.local/share/updatezantor/");
  }
  {
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", "/home/bert/");
    EXPECT_EQ(UserDataFolder(), "/home/bert/.local/share/updatezantor/");
  }
}

}  // namespace
}  // namespace zantor
