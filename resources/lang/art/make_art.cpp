// Draws the pictures of the language modules: the window icon, the button
// images, the splash picture and the view background. The build uses the
// committed PNG files; run make_art.sh after changing this file.
#include <QDir>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>
#include <cstdio>

namespace {

const QColor kNavy(0x1f, 0x43, 0x6a);
const QColor kNavyDeep(0x14, 0x2e, 0x4b);
const QColor kNavyLight(0x2d, 0x5e, 0x92);
const QColor kAccent(213, 145, 57);  // the links' hover colour
const QColor kBody(0xf3, 0xf6, 0xfa);
const QColor kBodyLow(0xe6, 0xec, 0xf3);
const QColor kLine(0xd3, 0xdc, 0xe7);

QString outDir;

void Save(const QImage& image, const QString& relative) {
  const QString path = outDir + "/" + relative;
  QDir().mkpath(QFileInfo(path).absolutePath());
  if (!image.save(path, "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    std::exit(1);
  }
}

QImage Canvas(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

// A memory card with a clipped corner and contacts, in a 100 x 100 box.
QPainterPath CardShape() {
  QPainterPath card;
  card.moveTo(22, 8);
  card.lineTo(62, 8);
  card.lineTo(80, 26);
  card.lineTo(80, 88);
  card.quadTo(80, 94, 74, 94);
  card.lineTo(26, 94);
  card.quadTo(20, 94, 20, 88);
  card.lineTo(20, 14);
  card.quadTo(20, 8, 26, 8);
  card.closeSubpath();
  return card;
}

// Downward arrow centred on (cx, cy) in a 100 x 100 box.
QPainterPath ArrowDown(double cx, double top, double shaft, double head, double stem) {
  QPainterPath arrow;
  arrow.moveTo(cx - stem / 2, top);
  arrow.lineTo(cx + stem / 2, top);
  arrow.lineTo(cx + stem / 2, top + shaft);
  arrow.lineTo(cx + head / 2, top + shaft);
  arrow.lineTo(cx, top + shaft + head * 0.62);
  arrow.lineTo(cx - head / 2, top + shaft);
  arrow.lineTo(cx - stem / 2, top + shaft);
  arrow.closeSubpath();
  return arrow;
}

// The product mark: a navy tile with a memory card and an update arrow.
void DrawMark(QPainter& p, const QRectF& box, bool tile) {
  p.save();
  p.translate(box.topLeft());
  p.scale(box.width() / 100.0, box.height() / 100.0);
  if (tile) {
    QLinearGradient g(0, 0, 0, 100);
    g.setColorAt(0, kNavyLight);
    g.setColorAt(1, kNavyDeep);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(2, 2, 96, 96), 22, 22);
    p.translate(50, 50);
    p.scale(0.74, 0.74);
    p.translate(-50, -51);
  }
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xfb, 0xfc, 0xfe));
  p.drawPath(CardShape());
  p.setBrush(tile ? kNavy : kNavyLight);
  for (int i = 0; i < 4; ++i) p.drawRoundedRect(QRectF(29 + i * 9, 14, 5, 14), 1.5, 1.5);
  p.setBrush(kAccent);
  p.drawPath(ArrowDown(50, 38, 22, 34, 13));
  p.restore();
}

// --- icon 128 ------------------------------------------------------------
void MakeIcon() {
  QImage image = Canvas(256, 256);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  DrawMark(p, QRectF(0, 0, 256, 256), true);
  p.end();
  Save(image, "common/images/128.png");
}

// --- button images (32 x 32, black would be transparent: never used) ------
QImage Icon32() { return Canvas(32, 32); }

void MakeButtonImages() {
  const QPen navyLine(kNavy, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);

  {  // 142: online update, a cloud with a download arrow
    QImage image = Icon32();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath cloud;
    cloud.addEllipse(QRectF(4, 10, 12, 12));
    cloud.addEllipse(QRectF(10, 4, 15, 15));
    cloud.addEllipse(QRectF(18, 10, 11, 11));
    cloud.addRoundedRect(QRectF(8, 14, 18, 8), 3, 3);
    p.setPen(Qt::NoPen);
    p.setBrush(kNavy);
    p.drawPath(cloud.simplified());
    p.setBrush(kAccent);
    p.translate(0, 0);
    p.drawPath(ArrowDown(16, 13, 9, 12, 4.6));
    p.end();
    Save(image, "common/images/142.png");
  }
  {  // 143: delete, a waste bin
    QImage image = Icon32();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kNavy);
    p.drawRoundedRect(QRectF(5, 6, 22, 4), 1.5, 1.5);  // lid
    p.drawRoundedRect(QRectF(12, 3, 8, 4), 1.5, 1.5);  // handle
    QPainterPath body;
    body.moveTo(7, 12);
    body.lineTo(25, 12);
    body.lineTo(23.4, 28);
    body.quadTo(23.2, 30, 21, 30);
    body.lineTo(11, 30);
    body.quadTo(8.8, 30, 8.6, 28);
    body.closeSubpath();
    p.drawPath(body);
    p.setBrush(kAccent);
    for (double x : {11.6, 15.2, 18.8}) p.drawRoundedRect(QRectF(x, 15, 2.4, 12), 1.2, 1.2);
    p.end();
    Save(image, "common/images/143.png");
  }
  {  // 144: local update, a folder with an arrow
    QImage image = Icon32();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kNavyLight);
    QPainterPath back;
    back.moveTo(3, 8);
    back.quadTo(3, 6, 5, 6);
    back.lineTo(12, 6);
    back.lineTo(15, 9);
    back.lineTo(27, 9);
    back.quadTo(29, 9, 29, 11);
    back.lineTo(29, 26);
    back.lineTo(3, 26);
    back.closeSubpath();
    p.drawPath(back);
    p.setBrush(kNavy);
    p.drawRoundedRect(QRectF(3, 12, 26, 15), 2, 2);
    p.setBrush(kAccent);
    p.drawPath(ArrowDown(16, 13, 6, 11, 4.4));
    p.end();
    Save(image, "common/images/144.png");
  }
  {  // 145: log in, a person
    QImage image = Icon32();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kNavy);
    p.drawEllipse(QRectF(10, 3, 12, 12));
    QPainterPath shoulders;
    shoulders.moveTo(4, 29);
    shoulders.cubicTo(4, 20, 9, 17, 16, 17);
    shoulders.cubicTo(23, 17, 28, 20, 28, 29);
    shoulders.closeSubpath();
    p.drawPath(shoulders);
    p.setBrush(kAccent);
    p.drawEllipse(QRectF(20, 19, 10, 10));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(22.2, 23.2, 5.6, 1.6));
    p.drawRect(QRectF(24.2, 21.2, 1.6, 5.6));
    p.end();
    Save(image, "common/images/145.png");
  }
  {  // 332: exit, a power symbol
    QImage image = Icon32();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPen ring(kNavy, 3.2, Qt::SolidLine, Qt::RoundCap);
    p.setPen(ring);
    p.drawArc(QRectF(5, 6, 22, 22), 125 * 16, 290 * 16);
    QPen bar(kAccent, 3.2, Qt::SolidLine, Qt::RoundCap);
    p.setPen(bar);
    p.drawLine(QPointF(16, 3.5), QPointF(16, 15));
    p.end();
    Save(image, "common/images/332.png");
  }
  (void)navyLine;
}

// --- splash 141 ------------------------------------------------------------
// Text (string 229) is drawn by the program from y = 20 in the band 0..200,
// in the default (black) colour; the two rightmost columns and the two bottom
// rows are hidden by the window border.
void MakeSplash() {
  const int w = 202, h = 132;
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, QColor(0xff, 0xff, 0xff));
  g.setColorAt(1, kBody);
  p.fillRect(QRect(0, 0, w, h), g);
  p.fillRect(QRect(0, 0, w, 4), kNavy);
  // An indeterminate progress track under the text.
  p.setPen(Qt::NoPen);
  p.setBrush(kLine);
  p.drawRoundedRect(QRectF(40, 62, 120, 6), 3, 3);
  QLinearGradient run(64, 0, 124, 0);
  run.setColorAt(0, kNavyLight);
  run.setColorAt(1, kAccent);
  p.setBrush(run);
  p.drawRoundedRect(QRectF(64, 62, 60, 6), 3, 3);
  // Mark and product name.
  DrawMark(p, QRectF(50, 86, 26, 26), true);
  QFont font("DejaVu Sans");
  font.setPixelSize(14);
  font.setBold(true);
  p.setFont(font);
  p.setPen(kNavy);
  p.drawText(QRectF(82, 86, 110, 26), Qt::AlignLeft | Qt::AlignVCenter, "UpdateZantor");
  p.end();
  Save(image, "common/images/141.png");
}

// --- background 331 --------------------------------------------------------
// 760 x 536, shared by the chooser and the three function views. Black texts
// sit on the light body; white texts (the online view's status frame at
// 460,250-730,415 and the centred status lines from y = 470) sit on navy.
// The bottom corners stay light for the two links and the progress label.
void MakeBackground(const QString& folder, const QString& subtitle, const QString& subtitleFont) {
  const int w = 760, h = 536;
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);

  QLinearGradient body(0, 44, 0, h);
  body.setColorAt(0, kBody);
  body.setColorAt(1, kBodyLow);
  p.fillRect(QRect(0, 0, w, h), body);

  // Header with mark, name and subtitle.
  QLinearGradient head(0, 0, w, 0);
  head.setColorAt(0, kNavyDeep);
  head.setColorAt(1, kNavy);
  p.fillRect(QRect(0, 0, w, 44), head);
  p.fillRect(QRect(0, 44, w, 3), kAccent);
  DrawMark(p, QRectF(16, 8, 28, 28), false);
  QFont name("DejaVu Sans");
  name.setPixelSize(19);
  name.setBold(true);
  p.setFont(name);
  p.setPen(Qt::white);
  p.drawText(QRectF(52, 0, 300, 44), Qt::AlignLeft | Qt::AlignVCenter, "UpdateZantor");
  QFont sub(subtitleFont);
  sub.setPixelSize(13);
  p.setFont(sub);
  p.setPen(QColor(0xb9, 0xcc, 0xe0));
  p.drawText(QRectF(400, 0, 342, 44), Qt::AlignRight | Qt::AlignVCenter, subtitle);

  // Navy shape: right panel (status frame), action band, status dock.
  QPainterPath panel;
  panel.addRoundedRect(QRectF(452, 242, 286, 200), 10, 10);
  QPainterPath band;
  band.addRect(QRectF(0, 426, w, 52));
  QPainterPath dock;
  dock.addRoundedRect(QRectF(198, 440, 384, 110), 12, 12);
  QPainterPath navy = panel.united(band).united(dock);
  // Soft inner corners where the panel meets the band.
  QPainterPath fillet;
  fillet.moveTo(442, 426);
  fillet.lineTo(452, 426);
  fillet.lineTo(452, 416);
  fillet.quadTo(452, 426, 442, 426);
  navy = navy.united(fillet);
  QPainterPath fillet2;
  fillet2.moveTo(738, 416);
  fillet2.lineTo(738, 426);
  fillet2.lineTo(748, 426);
  fillet2.quadTo(738, 426, 738, 416);
  navy = navy.united(fillet2);
  for (double x : {188.0, 582.0}) {
    QPainterPath f;
    const double s = x < 300 ? 1 : -1;
    f.moveTo(x + s * 10, 478);
    f.lineTo(x + s * 10, 488);
    f.quadTo(x + s * 10, 478, x, 478);
    f.closeSubpath();
    navy = navy.united(f);
  }
  QLinearGradient shade(0, 242, 0, h);
  shade.setColorAt(0, kNavy);
  shade.setColorAt(1, kNavyDeep);
  p.setPen(Qt::NoPen);
  p.setBrush(shade);
  p.drawPath(navy.simplified());

  // A faint mark in the panel, seen on the chooser only.
  p.setOpacity(0.07);
  DrawMark(p, QRectF(640, 300, 96, 96), false);
  p.setOpacity(1.0);
  // Thin accent above the action band's light parts.
  p.end();
  Save(image, folder + "/images/331.png");
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
  MakeIcon();
  MakeButtonImages();
  MakeSplash();
  MakeBackground("english", "Vehicle diagnostic device update", "DejaVu Sans");
  MakeBackground("chinese", QString::fromUtf8("车辆诊断设备升级工具"), "WenQuanYi Micro Hei");
  return 0;
}
