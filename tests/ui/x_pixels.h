// Reads what an X server shows, for tests of the real program window:
//
//   QImage shot = GrabScreen(x.display(), QRect(580, 272, 760, 536));
//
// Only the pixels: no accessibility, nothing from inside the program.
#pragma once

#include <QImage>
#include <QRect>
#include <string>

namespace zantor::test {

// The pixels of `rect` of the root window of `display` (":N"); a null image
// when the server cannot be reached or the screen is not 24/32 bits deep.
QImage GrabScreen(const std::string& display, const QRect& rect);

}  // namespace zantor::test
