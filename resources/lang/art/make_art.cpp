// Draws the pictures of the language modules: the window icon, the button
// images, the splash picture and the view background. The build uses the
// committed PNG files; run make_art.sh after changing this file.
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>
#include <QSvgGenerator>
#include <QVector>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

const QColor kNavy(0x1f, 0x43, 0x6a);
const QColor kNavyDeep(0x14, 0x2e, 0x4b);
const QColor kNavyLight(0x2d, 0x5e, 0x92);
const QColor kAccent(213, 145, 57);  // the links' hover colour
const QColor kBody(0xf3, 0xf6, 0xfa);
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

// The desktop's large and scalable icons, from the same shapes.
void MakeDesktopIcons(const QString& folder) {
  QDir().mkpath(folder);
  QImage large = Canvas(512, 512);
  QPainter p(&large);
  p.setRenderHint(QPainter::Antialiasing);
  DrawMark(p, QRectF(0, 0, 512, 512), true);
  p.end();
  if (!large.save(folder + "/512.png", "PNG")) {
    std::fprintf(stderr, "cannot write %s/512.png\n", qPrintable(folder));
    std::exit(1);
  }
  QSvgGenerator svg;
  svg.setFileName(folder + "/scalable.svg");
  svg.setSize(QSize(100, 100));
  svg.setViewBox(QRectF(0, 0, 100, 100));
  svg.setTitle("UpdateZantor");
  QPainter vector(&svg);
  vector.setRenderHint(QPainter::Antialiasing);
  DrawMark(vector, QRectF(0, 0, 100, 100), true);
}

// --- button images (32 x 32, black would be transparent: never used) ------
QImage Icon32() { return Canvas(32, 32); }

void MakeButtonImages() {
  {  // 142: online update, a cloud with a download arrow
    QImage image = Icon32();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath cloud;
    cloud.setFillRule(Qt::WindingFill);
    cloud.addEllipse(QRectF(2, 9, 12, 12));
    cloud.addEllipse(QRectF(8, 3, 16, 16));
    cloud.addEllipse(QRectF(18, 8, 12, 12));
    cloud.addRoundedRect(QRectF(7, 12, 18, 9), 2, 2);
    p.setPen(Qt::NoPen);
    p.setBrush(kNavy);
    p.drawPath(cloud.simplified());
    // The arrow is cut out of the cloud by a ring of the button colour.
    QPainterPath arrow = ArrowDown(16, 11, 10, 13, 5);
    p.setPen(QPen(QColor(237, 240, 245), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(kAccent);
    p.drawPath(arrow);
    p.setPen(Qt::NoPen);
    p.drawPath(arrow);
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
    // An arrow going in: signing in.
    p.setPen(QPen(QColor(237, 240, 245), 1.6));
    p.setBrush(kAccent);
    p.drawEllipse(QRectF(18.5, 17.5, 13, 13));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    QPainterPath in;
    in.moveTo(21.5, 23);
    in.lineTo(25, 23);
    in.lineTo(25, 20.6);
    in.lineTo(29, 24);
    in.lineTo(25, 27.4);
    in.lineTo(25, 25);
    in.lineTo(21.5, 25);
    in.closeSubpath();
    p.drawPath(in);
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

// The picture with a palette of its 256 most frequent colours: the flat
// surfaces keep their colour exactly; only rare edge pixels of the header's
// anti-aliased text may move to a near colour.
QImage Palette8Bit(const QImage& image) {
  QHash<QRgb, int> count;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) ++count[image.pixel(x, y) | 0xff000000u];
  }
  QVector<QPair<int, QRgb>> byCount;
  for (auto it = count.cbegin(); it != count.cend(); ++it) byCount.append({it.value(), it.key()});
  std::sort(byCount.begin(), byCount.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  QVector<QRgb> table;
  for (const auto& entry : byCount) {
    if (table.size() == 256) break;
    table.append(entry.second);
  }
  return image.convertToFormat(QImage::Format_RGB32)
      .convertToFormat(QImage::Format_Indexed8, table, Qt::ThresholdDither | Qt::AvoidDither);
}

// --- background 331 --------------------------------------------------------
// 760 x 536, shared by the chooser and the three function views. Every
// control and every text of the four views lies below the header, so the body
// is one flat colour from the accent line down: no edge or gradient can run
// under a text or a button, whatever view is shown and wherever its texts end.
void MakeBackground(const QString& folder, const QString& subtitle, const QString& subtitleFont) {
  const int w = 760, h = 536;
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(QRect(0, 0, w, h), kBody);

  // Header with mark, name and subtitle, flat so that the picture keeps to a
  // palette.
  p.fillRect(QRect(0, 0, w, 44), kNavyDeep);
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
  p.end();
  // A palette picture is a quarter of the bytes to inflate at every start.
  Save(Palette8Bit(image), folder + "/images/331.png");
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
  MakeIcon();
  // The packaging's icons go to a second folder when one is named.
  if (argc > 2) MakeDesktopIcons(QString::fromLocal8Bit(argv[2]));
  MakeButtonImages();
  MakeSplash();
  MakeBackground("english", "Vehicle diagnostic device update", "DejaVu Sans");
  MakeBackground("chinese", QString::fromUtf8("车辆诊断设备升级工具"), "WenQuanYi Micro Hei");
  return 0;
}
