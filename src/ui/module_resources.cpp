#include "ui/module_resources.h"

#include <QFontDatabase>
#include <QPixmapCache>

#include "core/global_data.h"

namespace zantor {

QString ModuleText(const CGlobalData& data, unsigned id) {
  return QString::fromStdString(data.LoadString(id));
}

QPixmap ModuleBitmap(const CGlobalData& data, unsigned id) {
  // Every view shows the same background; decode it once per module.
  const CLanguageModules& modules = data.languageModules;
  const QString key = QStringLiteral("zantor/%1/%2/%3")
                          .arg(quintptr(modules.loadedModule))
                          .arg(modules.currentLanguage)
                          .arg(id);
  QPixmap pixmap;
  if (QPixmapCache::find(key, &pixmap)) return pixmap;
  std::vector<unsigned char> png = modules.LoadImage(id);
  if (!png.empty() && pixmap.loadFromData(png.data(), static_cast<uint>(png.size()), "PNG")) {
    QPixmapCache::insert(key, pixmap);
  }
  return pixmap;
}

QIcon ModuleIcon(const CGlobalData& data, unsigned id) {
  QPixmap pixmap = ModuleBitmap(data, id);
  return pixmap.isNull() ? QIcon() : QIcon(pixmap);
}

QFont ViewFont(const QString& face, int pixelHeight) {
  // The module's face first, then the desktop's; asking the font database
  // whether the face exists first costs a fontconfig alias search per view.
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  if (!face.isEmpty()) font.setFamilies({face, font.family()});
  font.setStyleHint(QFont::SansSerif);
  font.setWeight(QFont::Normal);
  font.setItalic(false);
  font.setUnderline(false);
  font.setStrikeOut(false);
  font.setPixelSize(pixelHeight);
  return font;
}

}  // namespace zantor
