// Texts, bitmaps and the icon of the loaded language module, as Qt types.
#pragma once

#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace zantor {

class CGlobalData;

// String `id`; empty when the module lacks it.
QString ModuleText(const CGlobalData& data, unsigned id);
// Bitmap `id`; a null pixmap when the module lacks it or it does not decode.
QPixmap ModuleBitmap(const CGlobalData& data, unsigned id);
QIcon ModuleIcon(const CGlobalData& data, unsigned id);

// A font of the given pixel height in `face`, Swiss family, regular weight;
// the platform's sans face when `face` is not installed.
QFont ViewFont(const QString& face, int pixelHeight);

}  // namespace zantor
