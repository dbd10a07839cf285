#include "ui/module_resources.h"

#include <QFontDatabase>

#include "core/global_data.h"

namespace zantor {

QString ModuleText(const CGlobalData& data, unsigned id) {
  return QString::fromStdString(data.LoadString(id));
}

QPixmap ModuleBitmap(const CGlobalData& data, unsigned id) {
  std::vector<unsigned char> png = data.languageModules.LoadImage(id);
  QPixmap pixmap;
  if (!png.empty()) pixmap.loadFromData(png.data(), static_cast<uint>(png.size()), "PNG");
  return pixmap;
}

QIcon ModuleIcon(const CGlobalData& data, unsigned id) {
  QPixmap pixmap = ModuleBitmap(data, id);
  return pixmap.isNull() ? QIcon() : QIcon(pixmap);
}

QFont ViewFont(const QString& face, int pixelHeight) {
  QFont font;
  if (!face.isEmpty() && QFontDatabase::hasFamily(face)) {
    font.setFamily(face);
  } else {
    font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  }
  font.setStyleHint(QFont::SansSerif);
  font.setWeight(QFont::Normal);
  font.setItalic(false);
  font.setUnderline(false);
  font.setStrikeOut(false);
  font.setPixelSize(pixelHeight);
  return font;
}

}  // namespace zantor
