// The service register of a GUI test: the process's register is pointed at a
// folder of the test's own while the object lives, so a test sees only the
// records its own run wrote.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/service_register.h"

namespace zantor::test {

class TestRegister {
 public:
  explicit TestRegister(const std::filesystem::path& folder) : folder_(folder) {
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
  }
  ~TestRegister() {
    if (saved_) {
      ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  TestRegister(const TestRegister&) = delete;
  TestRegister& operator=(const TestRegister&) = delete;

  std::string path() const { return (folder_ / "updatezantor" / "register.db").string(); }

  // Newest first; none while the database does not exist yet.
  std::vector<ServiceRecord> Records(const RecordFilter& filter = {}) const {
    if (!std::filesystem::exists(path())) return {};
    ServiceRegister reg(path(), std::string());
    return reg.QueryLocal(filter);
  }

 private:
  std::filesystem::path folder_;
  std::optional<std::string> saved_;
};

}  // namespace zantor::test
