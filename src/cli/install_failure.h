// The line the command-line program prints for a package that failed.
#pragma once

#include <string>

#include "install/installer.h"

namespace zantor::cli {

// For example "the medium is read-only" or "not enough space on the medium:
// 12.0 MB needed, 3.1 MB free". Empty for kNone.
std::string InstallFailureText(const InstallFailure& failure);

}  // namespace zantor::cli
