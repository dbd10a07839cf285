// The version line every program prints for --version.
#pragma once

#include <string>
#include <string_view>

namespace zantor {

// "PROGRAM 0.1 (commit 1d8906c0a1b2)", or without the commit when the build
// did not come from a git checkout.
std::string VersionText(std::string_view program);

}  // namespace zantor
