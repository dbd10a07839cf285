/*
 * Drives another program's windows through an X connection of its own. Windows() lists the root
 * window's visible children with their titles, WindowTitled() picks an id from that list, and the
 * click, key and close calls fill in events by hand and send them to such an id. Text goes
 * character by character through Key(), which asks KeyOf() for the key code and Shift state. xcb
 * only queues what is sent, so the sending calls end with a flush.
 */
#include "x_input.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zantor::test {

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// xcb allocates replies with malloc and leaves freeing them to the caller. A failed request gives
// null, which becomes an empty pointer that callers test.
template <class T>
Reply<T> Own(T* reply) {
  return Reply<T>(reply, std::free);
}

}  // namespace

XInput::XInput(const std::string& display) {
  int screenNumber = 0;
  connection_ = xcb_connect(display.c_str(), &screenNumber);
  // xcb_connect returns an object even when it fails, so the error has to be asked for. root_ then
  // stays 0, and the destructor still releases the object.
  if (xcb_connection_has_error(connection_)) return;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  // For a display such as ":5.1" the screen number is 1 and the iterator moves one step.
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem > 0) root_ = screens.data->root;
}

XInput::~XInput() {
  if (connection_) xcb_disconnect(connection_);
}

bool XInput::ok() const { return connection_ && !xcb_connection_has_error(connection_) && root_; }

uint32_t XInput::Atom(const char* name) const {
  // The 0 after the connection lets the server create a name it does not know yet, so 0 comes back
  // only when there is no reply.
  auto reply = Own(xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name),
      nullptr));
  return reply ? reply->atom : 0;
}

std::vector<XInput::Window> XInput::Windows() const {
  std::vector<Window> windows;
  if (!ok()) return windows;
  // Only direct children of the root are looked at, so a program's window is found as long as no
  // window manager has put it inside a frame of its own. The server lists them from bottom to top.
  auto tree = Own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr));
  if (!tree) return windows;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  const uint32_t utf8 = Atom("UTF8_STRING");
  const uint32_t netName = Atom("_NET_WM_NAME");
  for (int i = 0; i < count; ++i) {
    auto attributes = Own(xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, children[i]), nullptr));
    // A window can vanish after the list was read; its reply is then null and it is skipped like
    // an unmapped one.
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    Window window{children[i], {}};
    // The UTF-8 title comes first because a STRING property is Latin-1 and cannot hold the dash
    // WindowTitled() looks for. A missing property or one of another type has length 0 and leads
    // on to the next pair.
    for (const auto& [property, type] :
         {std::pair<uint32_t, uint32_t>{netName, utf8}, {XCB_ATOM_WM_NAME, XCB_ATOM_STRING}}) {
      auto name = Own(xcb_get_property_reply(
          connection_, xcb_get_property(connection_, 0, children[i], property, type, 0, 1024),
          nullptr));
      if (name && xcb_get_property_value_length(name.get()) > 0) {
        window.title.assign(static_cast<const char*>(xcb_get_property_value(name.get())),
                            static_cast<size_t>(xcb_get_property_value_length(name.get())));
        break;
      }
    }
    windows.push_back(std::move(window));
  }
  return windows;
}

std::optional<uint32_t> XInput::WindowTitled(const std::string& title) const {
  for (const Window& window : Windows()) {
    // Qt adds " — " and the program's name to a dialog's title.
    if (window.title == title || window.title.rfind(title + " \u2014 ", 0) == 0) return window.id;
  }
  return std::nullopt;
}

void XInput::Click(uint32_t window, QPoint point) {
  for (uint8_t type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) {
    xcb_button_press_event_t event{};
    event.response_type = type;
    event.detail = 1;
    event.time = XCB_CURRENT_TIME;
    event.root = root_;
    event.event = window;
    event.child = XCB_NONE;
    event.event_x = static_cast<int16_t>(point.x());
    event.event_y = static_cast<int16_t>(point.y());
    event.root_x = event.event_x;
    event.root_y = event.event_y;
    // X reports the buttons held just before the event, so the press carries none and the release
    // carries button 1.
    event.state = type == XCB_BUTTON_RELEASE ? XCB_BUTTON_MASK_1 : 0;
    event.same_screen = 1;
    xcb_send_event(
        connection_, 0, window,
        type == XCB_BUTTON_PRESS ? XCB_EVENT_MASK_BUTTON_PRESS : XCB_EVENT_MASK_BUTTON_RELEASE,
        reinterpret_cast<const char*>(&event));
  }
  xcb_flush(connection_);
}

// The table has perCode entries for each key code, column 0 plain and column 1 with Shift. With
// first 8 and 7 columns, an "A" at index 211 is row 30, column 1: key code 38 with Shift.
std::optional<std::pair<uint8_t, uint16_t>> XInput::KeyOf(uint32_t keysym) const {
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  const uint8_t first = setup->min_keycode;
  const uint8_t count = static_cast<uint8_t>(setup->max_keycode - first + 1);
  auto mapping = Own(xcb_get_keyboard_mapping_reply(
      connection_, xcb_get_keyboard_mapping(connection_, first, count), nullptr));
  if (!mapping) return std::nullopt;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
  const int perCode = mapping->keysyms_per_keycode;
  for (int code = 0; code < count; ++code) {
    for (int column = 0; column < std::min(perCode, 2); ++column) {
      if (syms[code * perCode + column] == keysym) {
        return std::make_pair(static_cast<uint8_t>(first + code),
                              static_cast<uint16_t>(column == 1 ? XCB_MOD_MASK_SHIFT : 0));
      }
    }
  }
  return std::nullopt;
}

void XInput::Key(uint32_t window, uint32_t keysym, uint16_t state) {
  const auto key = KeyOf(keysym);
  // A character that the keyboard layout lacks in these two columns is skipped without a sign to
  // the caller.
  if (!key) return;
  for (uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE}) {
    xcb_key_press_event_t event{};
    event.response_type = type;
    event.detail = key->first;
    event.time = XCB_CURRENT_TIME;
    event.root = root_;
    event.event = window;
    event.child = XCB_NONE;
    event.state = static_cast<uint16_t>(state | key->second);
    event.same_screen = 1;
    xcb_send_event(connection_, 0, window,
                   type == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE,
                   reinterpret_cast<const char*>(&event));
  }
  xcb_flush(connection_);
}

void XInput::Type(uint32_t window, const std::string& text) {
  // Printable ASCII keysyms are the characters' codes.
  for (char c : text) Key(window, static_cast<unsigned char>(c));
}

void XInput::CloseRequest(uint32_t window) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = Atom("WM_PROTOCOLS");
  event.data.data32[0] = Atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server delivers to the client that created the window, whatever
  // events it selected.
  xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(connection_);
}

}  // namespace zantor::test
