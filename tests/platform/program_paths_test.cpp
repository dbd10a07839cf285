#include "platform/program_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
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

TEST(ProgramPaths, ConfigAndCacheFolders) {
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/srv/config/");
    ScopedEnv cache("XDG_CACHE_HOME", "/srv/cache");
    EXPECT_EQ(UserConfigFolder(), "/srv/config/updatezantor/");
    EXPECT_EQ(UserCacheFolder(), "/srv/cache/updatezantor/");
    EXPECT_EQ(DownloadFolder(), "/srv/cache/updatezantor/DownLoad/");
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", "relative");
    ScopedEnv cache("XDG_CACHE_HOME", "");
    ScopedEnv home("HOME", "/home/anna");
    EXPECT_EQ(UserConfigFolder(), "/home/anna/.config/updatezantor/");
    EXPECT_EQ(UserCacheFolder(), "/home/anna/.cache/updatezantor/");
  }
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Our folders are 0700 whatever the umask; nothing is made below a system
// folder, and a link or a folder of another user in our place is refused.
TEST(ProgramPaths, PrivateFolders) {
  test::TempDir dir;
  const mode_t umask = ::umask(0);
  std::string why;
  EXPECT_TRUE(MakePrivateFolder((dir.path() / "a" / "b" / "c").string() + "/", &why)) << why;
  for (const fs::path& made :
       {dir.path() / "a", dir.path() / "a" / "b", dir.path() / "a" / "b" / "c"}) {
    EXPECT_EQ(ModeOf(made), 0700u) << made;
  }
  fs::create_directory(dir.path() / "open");
  ::chmod((dir.path() / "open").c_str(), 0777);
  EXPECT_TRUE(MakePrivateFolder((dir.path() / "open").string(), &why)) << why;
  EXPECT_EQ(ModeOf(dir.path() / "open"), 0700u);
  ::umask(umask);

  fs::create_directory_symlink(dir.path() / "open", dir.path() / "link");
  EXPECT_FALSE(MakePrivateFolder((dir.path() / "link").string(), &why));
  EXPECT_NE(why.find("not a folder"), std::string::npos) << why;

  fs::create_directory(dir.path() / "theirs");
  ASSERT_EQ(::chown((dir.path() / "theirs").c_str(), 65534, 65534), 0);
  ::chmod((dir.path() / "theirs").c_str(), 0777);
  EXPECT_FALSE(MakePrivateFolder((dir.path() / "theirs").string(), &why));
  EXPECT_NE(why.find("another user"), std::string::npos) << why;
  EXPECT_FALSE(MakePrivateFolder((dir.path() / "theirs" / "mine").string(), &why));
  EXPECT_FALSE(fs::exists(dir.path() / "theirs" / "mine"));
  ::chmod((dir.path() / "theirs").c_str(), 01777);  // sticky, as /tmp
  EXPECT_TRUE(MakePrivateFolder((dir.path() / "theirs" / "mine").string(), &why)) << why;

  const std::string system = "/usr/share/zantor-never-" + std::to_string(::getpid()) + "/x/";
  EXPECT_FALSE(MakePrivateFolder(system, &why));
  EXPECT_NE(why.find("system folder"), std::string::npos) << why;
  EXPECT_FALSE(fs::exists("/usr/share/zantor-never-" + std::to_string(::getpid())));
  EXPECT_TRUE(IsSystemFolder("/usr/bin"));
  EXPECT_TRUE(IsSystemFolder("/opt/zantor/bin/"));
  EXPECT_FALSE(IsSystemFolder(dir.str()));
}

}  // namespace
}  // namespace zantor
