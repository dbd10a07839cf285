/*
 * Takes a picture of part of an X screen over a connection that lives only for the one call. It
 * finds the screen the display string names, requests the root window's pixels and copies them row
 * by row into a QImage.
 */
#include "x_pixels.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace zantor::test {

QImage GrabScreen(const std::string& display, const QRect& rect) {
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(display.c_str(), &screenNumber);
  // Takes ownership before the error check, because even a failed connection is an object to
  // release.
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> closer(connection, xcb_disconnect);
  if (xcb_connection_has_error(connection)) return {};
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0 || screens.data->root_depth < 24) return {};

  // The server answers a rectangle reaching outside the root window with an error, so the result
  // is a null image, not a clipped one.
  xcb_get_image_cookie_t cookie =
      xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screens.data->root,
                    static_cast<int16_t>(rect.x()), static_cast<int16_t>(rect.y()),
                    static_cast<uint16_t>(rect.width()), static_cast<uint16_t>(rect.height()), ~0u);
  std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
      xcb_get_image_reply(connection, cookie, nullptr), std::free);
  if (!reply) return {};
  // Depth 24 and 32 come as 32 bits per pixel, blue first: QImage's RGB32 on
  // a little-endian machine. Xvfb pads no scan line of such pixels.
  const size_t bytes = static_cast<size_t>(rect.width()) * rect.height() * 4;
  // For 760 x 536 this asks for 1629440 bytes.
  if (static_cast<size_t>(xcb_get_image_data_length(reply.get())) < bytes) return {};
  QImage image(rect.size(), QImage::Format_RGB32);
  for (int y = 0; y < rect.height(); ++y) {
    std::memcpy(image.scanLine(y), xcb_get_image_data(reply.get()) + y * rect.width() * 4,
                static_cast<size_t>(rect.width()) * 4);
  }
  return image;
}

}  // namespace zantor::test
