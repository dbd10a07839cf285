// What every view is given by its creator: the application data object, the
// message boxes and folder browser, and how the process ends at once.
#pragma once

#include <functional>

namespace zantor {

class CGlobalData;
class Dialogs;

struct ViewContext {
  CGlobalData& data;
  Dialogs& dialogs;
  // Ends the process at once with exit code 0: what the program does when a
  // quit's bound passes with a worker stuck on a medium. The program passes
  // _exit(0); tests record the call instead. A view's own quit closes the frame.
  std::function<void()> exitProcess;
  // Tells the program that a quit has begun (a view's worker was told to
  // stop and is waited for): it then ends within a bound even when that
  // worker is stuck on a medium. Empty: no bound.
  std::function<void()> quitBegun{};
};

inline void QuitBegun(const ViewContext& context) {
  if (context.quitBegun) context.quitBegun();
}

}  // namespace zantor
