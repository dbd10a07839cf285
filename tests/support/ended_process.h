// A process id that no process has: that of a child that has ended and been
// reaped. Files named after it belong to a run that is gone.
#pragma once

#include <sys/types.h>

namespace zantor::test {

pid_t EndedProcessId();

}  // namespace zantor::test
