/*
 * Forks a child that exits at once, reaps it and returns its id.
 */
#include "support/ended_process.h"

#include <sys/wait.h>
#include <unistd.h>

namespace zantor::test {

pid_t EndedProcessId() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

}  // namespace zantor::test
