// The states of the online update view and which controls each one enables.
// Kept apart from the widgets so the table can be checked without a window.
#pragma once

namespace zantor {

enum class ViewState : int {
  Idle = 0,
  LoggingIn = 1,
  ListShown = 2,
  Transferring = 3,
  FinishingInstalls = 4,
};

// Whether a transfer runs: closing asks first, and the counts are drawn.
inline bool IsTransferState(ViewState state) {
  return state == ViewState::Transferring || state == ViewState::FinishingInstalls;
}

struct ControlStates {
  bool accountEnabled = false;  // account and password boxes, remember box
  bool serialEnabled = false;
  bool loginShown = false;
  bool loginEnabled = false;
  bool updateShown = false;
  bool updateEnabled = false;
  bool progressShown = false;
  bool operator==(const ControlStates&) const = default;
};

// `hasMedium`: at least one medium is connected; without one every input is
// enabled and both buttons are hidden. `mediumBusy`: an install worker stopped
// earlier is still copying its package onto a medium; no new update may start
// until it has ended. `cardRefused`: the shown card cannot take the update
// (read-only): Update stays disabled, before anything is downloaded.
ControlStates ControlsFor(ViewState state, bool hasMedium, bool mediumBusy,
                          bool cardRefused = false);

}  // namespace zantor
