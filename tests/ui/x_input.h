// Acts on a real X server as a user and a window manager would, for tests of
// the real program window: clicks, typed text, and a window manager's close
// request (WM_DELETE_WINDOW). The events are sent to the window itself.
//
//   XInput input(x.display());
//   auto frame = input.WindowTitled("UpdateZantor");
//   input.Click(*frame, QPoint(388, 240));
//   input.CloseRequest(*frame);
#pragma once

#include <QPoint>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace zantor::test {

class XInput {
 public:
  explicit XInput(const std::string& display);
  ~XInput();
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;

  bool ok() const;

  struct Window {
    uint32_t id = 0;
    std::string title;
  };
  // The mapped top-level windows, in stacking order.
  std::vector<Window> Windows() const;
  // The window titled `title`, or `title` followed by " — " and more.
  std::optional<uint32_t> WindowTitled(const std::string& title) const;

  // A left click at `point` of `window`.
  void Click(uint32_t window, QPoint point);
  // Types printable ASCII `text` into `window`'s focus.
  void Type(uint32_t window, const std::string& text);
  // Presses and releases the key of `keysym` with modifier `state` held.
  void Key(uint32_t window, uint32_t keysym, uint16_t state = 0);
  // What a window manager sends when the user closes the window.
  void CloseRequest(uint32_t window);

 private:
  uint32_t Atom(const char* name) const;
  // The key code and the modifiers that give `keysym`; nullopt when none does.
  std::optional<std::pair<uint8_t, uint16_t>> KeyOf(uint32_t keysym) const;

  xcb_connection_t* connection_ = nullptr;
  uint32_t root_ = 0;
};

}  // namespace zantor::test
