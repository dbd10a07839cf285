// What a widget paints, read back from the painter instead of the pixels: the
// texts with where they land and what clips them, so tests can tell a cut or
// elided label from one that fits.
#pragma once

#include <QFont>
#include <QImage>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>
#include <vector>

namespace zantor::test {

struct PaintedText {
  QString text;  // as drawn: an elided text ends in "…"
  QRectF rect;   // advance width by ascent + descent, in `widget` coordinates
  QRectF clip;   // the painter's clip at the time; empty when none was set
  QFont font;
  // The widget whose paintEvent drew it (`widget` or one of its children).
  const QWidget* painter = nullptr;
};

// Renders `widget` with its visible children and returns every text drawn.
std::vector<PaintedText> PaintTexts(QWidget* widget);

// True when part of `text` lies outside its clip or outside `bounds`. One pixel of slack on each
// side allows for anti-aliasing at the edges.
bool IsCut(const PaintedText& text, const QRectF& bounds);

}  // namespace zantor::test

namespace zantor::test {

// Every text `view` and its visible controls paint is whole: inside its clip
// and inside the view, and not shortened to "…" (list cells excepted: a cut
// cell shows its text as a tooltip). Check boxes are at least as large as the
// style draws their box.
// `ownEllipses`: endings of texts whose own words end in "…" (such as a
// "Waiting for the server (7 s)…"), not shortened ones.
void ExpectTextsFit(QWidget* view, const QStringList& ownEllipses = {});
// Adds an ending to every later ExpectTextsFit's `ownEllipses` (the checks
// that SaveScreenshot makes included).
void AllowOwnEllipsis(const QString& ending);

// Every visible control of `view`, and every text the view paints itself,
// lies on one flat colour of `art` (each channel within a few steps).
void ExpectOnFlatArt(QWidget* view, const QImage& art);

// The colour of `art` under `rect` when it is one flat colour, else nothing.
std::optional<QColor> FlatColor(const QImage& art, const QRect& rect);

}  // namespace zantor::test
