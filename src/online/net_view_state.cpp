#include "online/net_view_state.h"

namespace zantor {

ControlStates ControlsFor(ViewState state, bool hasMedium, bool mediumBusy, bool cardRefused) {
  ControlStates c;
  if (!hasMedium) {
    c.accountEnabled = true;
    c.serialEnabled = true;
    return c;
  }
  switch (state) {
    case ViewState::Idle:
      c.accountEnabled = true;
      c.serialEnabled = true;
      c.loginShown = true;
      c.loginEnabled = true;
      break;
    case ViewState::LoggingIn:
      c.loginShown = true;
      break;
    case ViewState::ListShown:
      c.serialEnabled = true;
      c.updateShown = true;
      c.updateEnabled = !mediumBusy && !cardRefused;
      break;
    case ViewState::Transferring:
    case ViewState::FinishingInstalls:
      c.updateShown = true;
      c.progressShown = true;
      break;
  }
  return c;
}

}  // namespace zantor
