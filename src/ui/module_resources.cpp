#include "ui/module_resources.h"

#include <QBuffer>
#include <QFontDatabase>
#include <QImage>
#include <QImageReader>
#include <QPixmapCache>

#include "core/global_data.h"

namespace zantor {

QString ModuleText(const CGlobalData& data, unsigned id) {
  return QString::fromStdString(data.LoadString(id));
}

namespace {

// Every view shows the same background; it is decoded once per module.
QString CacheKey(const CGlobalData& data, unsigned id) {
  const CLanguageModules& modules = data.languageModules;
  return QStringLiteral("zantor/%1/%2/%3")
      .arg(quintptr(modules.loadedModule))
      .arg(modules.currentLanguage)
      .arg(id);
}

// Decoded into the format a pixmap keeps, so that making the pixmap on the
// GUI thread neither converts nor copies (the art has a palette).
QImage Decode(const CLanguageModules& modules, unsigned id) {
  std::vector<unsigned char> png = modules.LoadImage(id);
  if (png.empty()) return {};
  QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(png.data()),
                                             static_cast<qsizetype>(png.size()));
  QBuffer buffer(&bytes);
  QImageReader reader(&buffer, "png");
  // Else every image plugin is loaded to be asked whether it reads PNG.
  reader.setAutoDetectImageFormat(false);
  QImage image = reader.read();
  if (image.isNull()) return {};
  const QImage::Format kept =
      image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
  return std::move(image).convertToFormat(kept);
}

QPixmap Cached(const QString& key, QImage image) {
  if (image.isNull()) return {};
  QPixmap pixmap = QPixmap::fromImage(std::move(image));
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

}  // namespace

QPixmap ModuleBitmap(const CGlobalData& data, unsigned id) {
  const QString key = CacheKey(data, id);
  QPixmap pixmap;
  if (QPixmapCache::find(key, &pixmap)) return pixmap;
  return Cached(key, Decode(data.languageModules, id));
}

ModuleBitmapLoad::ModuleBitmapLoad(const CGlobalData& data, unsigned id)
    : key_(CacheKey(data, id)) {
  if (QPixmapCache::find(key_, &pixmap_)) return;
  // Decoding needs no GUI thread; the module's lookups are safe from any.
  image_ = std::async(std::launch::async,
                      [modules = &data.languageModules, id] { return Decode(*modules, id); });
}

QPixmap ModuleBitmapLoad::Take() {
  if (image_.valid()) pixmap_ = Cached(key_, image_.get());
  return pixmap_;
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
