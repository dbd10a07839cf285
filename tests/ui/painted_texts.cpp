#include "painted_texts.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QProgressBar>
#include <QStyle>
#include <QTextItem>
#include <algorithm>
#include <string>

namespace zantor::test {

namespace {

// Takes every drawing call and keeps only the texts; everything else is
// dropped, so rendering costs nothing.
class TextRecorder : public QPaintEngine {
 public:
  // AllFeatures makes QPainter pass its calls on instead of emulating what an engine lacks. `out`
  // is held by reference and must outlive the engine.
  explicit TextRecorder(std::vector<PaintedText>& out) : QPaintEngine(AllFeatures), out_(out) {}

  // Must return true, or QPainter stays inactive and draws nothing.
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState&) override {}
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
  void drawPath(const QPainterPath&) override {}
  Type type() const override { return User; }

  // `p` is the left end of the baseline, so the top of the text is the ascent above it: baseline y
  // 20, ascent 12 and descent 4 give a rectangle from 8 to 24, before the transform.
  void drawTextItem(const QPointF& p, const QTextItem& item) override {
    QPainter* active = painter();
    const QTransform toDevice = active->combinedTransform();
    PaintedText text;
    text.text = item.text();
    text.font = item.font();
    text.rect = toDevice.mapRect(
        QRectF(p.x(), p.y() - item.ascent(), item.width(), item.ascent() + item.descent()));
    if (active->hasClipping()) text.clip = toDevice.mapRect(active->clipBoundingRect());
    // Null when the painter was not opened on a widget; Describe and InsideList accept that.
    text.painter = dynamic_cast<const QWidget*>(active->device());
    out_.push_back(text);
  }

 private:
  std::vector<PaintedText>& out_;
};

class RecordingDevice : public QPaintDevice {
 public:
  RecordingDevice(QSize size, qreal ratio, std::vector<PaintedText>& out)
      : size_(size), ratio_(ratio), engine_(out) {}
  ~RecordingDevice() override = default;
  QPaintEngine* paintEngine() const override { return &engine_; }

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth:
        return size_.width();
      case PdmHeight:
        return size_.height();
      case PdmDepth:
        return 32;
      case PdmDevicePixelRatio:
        return static_cast<int>(ratio_);
      // Fixed-point form that keeps fractions: a ratio of 1.5 survives here, while the plain
      // metric above truncates it to 1.
      case PdmDevicePixelRatioScaled:
        return static_cast<int>(ratio_ * devicePixelRatioFScale());
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY:
        return 96;
      default:
        return QPaintDevice::metric(metric);
    }
  }

 private:
  QSize size_;
  qreal ratio_;
  // Mutable because paintEngine() is const yet must return a non-const engine.
  mutable TextRecorder engine_;
};

}  // namespace

std::vector<PaintedText> PaintTexts(QWidget* widget) {
  std::vector<PaintedText> texts;
  // With a ratio of 1, device pixels equal widget coordinates, so the rectangles can be compared
  // with the widget's size.
  RecordingDevice device(widget->size(), 1, texts);
  widget->render(&device);
  return texts;
}

bool IsCut(const PaintedText& text, const QRectF& bounds) {
  // In bounds 100 wide, a text from 0 to 101 shrinks to 1 to 100 and passes; one ending at 102 is
  // cut.
  const QRectF inner = text.rect.adjusted(1, 1, -1, -1);
  if (!bounds.contains(inner)) return true;
  return !text.clip.isEmpty() && !text.clip.contains(inner);
}

}  // namespace zantor::test

namespace zantor::test {

namespace {

// Largest spread within one channel that still counts as flat.
constexpr int kArtTolerance = 4;

bool InsideList(const QWidget* widget) {
  // Starts at the widget itself and climbs, because cells are painted on the view's viewport, a
  // child of the view. Null yields false.
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if (qobject_cast<const QAbstractItemView*>(w) != nullptr) return true;
  }
  return false;
}

std::string Describe(const PaintedText& text) {
  const QRectF r = text.rect;
  std::string where = text.painter != nullptr ? text.painter->metaObject()->className() : "?";
  if (text.painter != nullptr && !text.painter->objectName().isEmpty()) {
    where += " " + text.painter->objectName().toStdString();
  }
  return "\"" + text.text.toStdString() + "\" by " + where + " at " +
         std::to_string(static_cast<int>(r.x())) + "," + std::to_string(static_cast<int>(r.y())) +
         " width " + std::to_string(static_cast<int>(r.width())) + ", clip width " +
         std::to_string(static_cast<int>(text.clip.width()));
}

// The view's own controls: direct children that are shown.
std::vector<QWidget*> VisibleControls(QWidget* view) {
  std::vector<QWidget*> controls;
  for (QWidget* child : view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    // A child that is a window, such as a dialog, has its own screen position and is no part of
    // the view's layout.
    if (child->isVisible() && !child->isWindow()) controls.push_back(child);
  }
  return controls;
}

}  // namespace

namespace {
QStringList& OwnEllipses() {
  static QStringList endings;
  return endings;
}
}  // namespace

void AllowOwnEllipsis(const QString& ending) {
  if (!OwnEllipses().contains(ending)) OwnEllipses().push_back(ending);
}

void ExpectTextsFit(QWidget* view, const QStringList& given) {
  QStringList ownEllipses = given;
  ownEllipses += OwnEllipses();
  const QRectF bounds(QPointF(0, 0), QSizeF(view->size()));
  for (const PaintedText& text : PaintTexts(view)) {
    if (text.text.trimmed().isEmpty()) continue;
    if (qobject_cast<const QProgressBar*>(text.painter) != nullptr) {
      // A bar draws its text twice, each pass clipped to one side of the
      // chunk: whole when it lies inside the bar.
      PaintedText unclipped = text;
      unclipped.clip = QRectF();
      const QRectF bar(QPointF(0, 0), QSizeF(text.painter->size()));
      EXPECT_FALSE(IsCut(unclipped, bar)) << "cut: " << Describe(text);
      continue;
    }
    EXPECT_FALSE(IsCut(text, bounds)) << "cut: " << Describe(text);
    const bool own = std::any_of(ownEllipses.begin(), ownEllipses.end(),
                                 [&](const QString& word) { return text.text.endsWith(word); });
    if (!InsideList(text.painter) && !own) {
      EXPECT_FALSE(text.text.contains(QChar(0x2026))) << "elided: " << Describe(text);
    }
  }
  for (QCheckBox* box : view->findChildren<QCheckBox*>()) {
    if (!box->isVisible()) continue;
    const QStyle* style = box->style();
    EXPECT_GE(box->width(), style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box))
        << "check box " << box->objectName().toStdString();
    EXPECT_GE(box->height(), style->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, box))
        << "check box " << box->objectName().toStdString();
  }
}

std::optional<QColor> FlatColor(const QImage& art, const QRect& rect) {
  // A rectangle partly off the art is judged by the part on it; one wholly outside yields nothing.
  const QRect area = rect.intersected(art.rect());
  if (area.isEmpty()) return std::nullopt;
  // Reversed extremes, so the first pixel sets both.
  int low[3] = {255, 255, 255};
  int high[3] = {0, 0, 0};
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QRgb pixel = art.pixel(x, y);
      const int channels[3] = {qRed(pixel), qGreen(pixel), qBlue(pixel)};
      for (int c = 0; c < 3; ++c) {
        low[c] = std::min(low[c], channels[c]);
        high[c] = std::max(high[c], channels[c]);
      }
    }
  }
  for (int c = 0; c < 3; ++c) {
    // The spread covers the whole area, not neighbouring pixels: a slow gradient from 100 to 105
    // fails, 100 to 104 passes.
    if (high[c] - low[c] > kArtTolerance) return std::nullopt;
  }
  // The lowest value of each channel, so within the tolerance this may be a colour no single pixel
  // has.
  return QColor(low[0], low[1], low[2]);
}

void ExpectOnFlatArt(QWidget* view, const QImage& art) {
  ASSERT_FALSE(art.isNull());
  for (QWidget* control : VisibleControls(view)) {
    // geometry() is relative to the view, and is used as art pixels without scaling or offset.
    EXPECT_TRUE(FlatColor(art, control->geometry()).has_value())
        << control->metaObject()->className() << " " << control->objectName().toStdString()
        << " at " << control->x() << "," << control->y() << " crosses an edge of the art";
  }
  for (const PaintedText& text : PaintTexts(view)) {
    // Texts of child widgets are skipped here; the loop above tests the direct children by their
    // whole rectangle.
    if (text.painter != view || text.text.trimmed().isEmpty()) continue;
    // toAlignedRect() rounds outwards, so pixels the text only partly covers are tested too.
    EXPECT_TRUE(FlatColor(art, text.rect.toAlignedRect()).has_value())
        << Describe(text) << " crosses an edge of the art";
  }
}

}  // namespace zantor::test
