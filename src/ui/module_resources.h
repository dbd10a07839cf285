// Texts, bitmaps and the icon of the loaded language module, as Qt types.
#pragma once

#include <QFont>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <future>

namespace zantor {

class CGlobalData;

// String `id`; empty when the module lacks it.
QString ModuleText(const CGlobalData& data, unsigned id);
// Bitmap `id`; a null pixmap when the module lacks it or it does not decode.
QPixmap ModuleBitmap(const CGlobalData& data, unsigned id);
QIcon ModuleIcon(const CGlobalData& data, unsigned id);

// Bitmap `id` decoded on another thread while the caller goes on; Take gives
// what ModuleBitmap would, waiting for the decoding if need be. Taken (or
// destroyed) before the module can change.
class ModuleBitmapLoad {
 public:
  ModuleBitmapLoad(const CGlobalData& data, unsigned id);

  QPixmap Take();

 private:
  QString key_;
  QPixmap pixmap_;
  std::future<QImage> image_;  // from std::async: its end waits for the decoding
};

// A font of the given pixel height in `face`, Swiss family, regular weight;
// the platform's sans face when `face` is not installed.
QFont ViewFont(const QString& face, int pixelHeight);

}  // namespace zantor
