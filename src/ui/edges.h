// Rectangles of the views' layouts are given by their edges, as the layouts
// were drawn: left, top, and the right and bottom edges just outside.
#pragma once

#include <QRect>

namespace zantor {

inline QRect Edges(int left, int top, int right, int bottom) {
  return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

}  // namespace zantor
