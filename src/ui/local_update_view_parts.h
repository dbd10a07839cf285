// What the files of the local update view share: the module's string
// numbers it uses, its layout constants and small helpers.
#pragma once

#include <QColor>
#include <QPainter>
#include <QRect>
#include <QString>
#include <chrono>
#include <string>
#include <vector>

#include "core/global_data.h"
#include "install/local_install_worker.h"
#include "platform/program_paths.h"
#include "ui/edges.h"

namespace zantor::local_view {

inline constexpr unsigned kInstallCaption = 130;
inline constexpr unsigned kInstallBitmap = 144;
inline constexpr unsigned kOpenCaption = 140;
inline constexpr unsigned kBrowseTitle = 1990;  // the folder browser's title
inline constexpr unsigned kApplicationTitle = 129;

// Where a package's list item finds its record in the source's list.
inline constexpr int kPackageIndexRole = Qt::UserRole;
// Why the package failed in the last run (empty: it did not).
inline constexpr int kFailedCauseRole = Qt::UserRole + 1;
inline constexpr unsigned kFailedMark = 1400;  // "not installed", after a failed row's title
inline constexpr unsigned kQuitQuestion = 1401;
inline constexpr unsigned kQuitting = 1402;
inline constexpr unsigned kChooseFolderFirst = 1624;
inline constexpr int kSerialBoxWidth = 185;
inline constexpr int kSerialBoxMaxWidth = 300;    // up to the list's right edge at most
inline constexpr unsigned kAllCardsEntry = 1530;  // "All connected cards (%1)"
// Marks the serial box's entry that stands for every connected card
// (QComboBox::addItem's user data).
inline constexpr int kAllCardsRole = Qt::UserRole;
inline constexpr unsigned kFolderLabel = 133;
inline constexpr unsigned kSerialLabel = 142;
inline constexpr unsigned kPackagesLabel = 134;
inline constexpr unsigned kSelectAllLabel = 132;
inline constexpr unsigned kProgressLabel = 139;
inline constexpr unsigned kOneUnusable = 1634;
inline constexpr unsigned kSeveralUnusable = 1635;
inline constexpr unsigned kCardNowTicksCleared = 1639;
inline constexpr unsigned kCardNow = 1640;
inline constexpr unsigned kCardNotAnswering = 1431;
inline constexpr unsigned kSamePackagesQuestion =
    2070;  // "Install the same %1 packages onto card %2?"
inline constexpr unsigned kSamePackageQuestion = 2071;  // the same for one package
inline constexpr unsigned kEjectAllCards = 2072;        // "Eject all"
inline constexpr unsigned kEjectOneCard = 2073;         // "Eject %1"
inline constexpr unsigned kEveryCardLabel = 2074;       // "Update every card put in"
inline constexpr unsigned kCardsUpdated = 2075;         // "Cards updated: %1"
inline constexpr unsigned kCacheOnlyCheck = 2102;
// How long the full bar stays before a run's closing message.
inline constexpr std::chrono::milliseconds kEndPause{1000};
inline const QColor kFailedColor{176, 0, 0};
inline const QColor kRefusalColor{200, 0, 0};

struct PaintedText {
  unsigned stringId;
  bool buttonFont;  // else the small font
  QRect rect;
  int flags;
};

inline constexpr int kLeftTop = Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine;
inline constexpr int kWrap = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;

// The fixed texts, in painting order.
inline const PaintedText kTexts[] = {
    {138, true, Edges(37, 107, 177, 125), kLeftTop},
    {144, false, Edges(54, 127, 174, 144), kLeftTop},
    {146, false, Edges(54, 147, 174, 163), kLeftTop},
    {145, false, Edges(54, 167, 174, 183), kLeftTop},
    {141, true, Edges(37, 206, 137, 224), kLeftTop},
    {150, false, Edges(54, 238, 314, 276), kWrap},
    {151, false, Edges(54, 274, 314, 312), kWrap},
    {152, false, Edges(54, 314, 314, 352), kWrap},
    {153, false, Edges(54, 354, 314, 412), kWrap},
    {1104, false, Edges(37, 404, 317, 424), kWrap},
    // Ends six pixels short of the bar, which starts at 100.
    {139, true, Edges(14, 480, 94, 500), Qt::AlignRight | Qt::AlignTop | Qt::TextSingleLine},
    {133, true, Edges(322, 52, 522, 68), kLeftTop},
    {142, true, Edges(322, 107, 462, 123), kLeftTop},
    {134, true, Edges(322, 162, 462, 178), kLeftTop},
};

// The figures reach to the package column, so that grouped sizes of many
// gigabytes are shown whole.
inline const QRect kSelectedInfoRect = Edges(180, 127, 317, 143);
inline const QRect kRequiredRect = Edges(180, 147, 317, 163);
inline const QRect kFreeRect = Edges(180, 167, 317, 183);
inline const QRect kSelectAllLabelRect = Edges(635, 175, 725, 193);
// In the free room above the package details: the every card box, its
// label, and the count under it.
inline constexpr QPoint kEveryCardBoxAt(37, 62);
inline const QRect kEveryCardLabelRect = Edges(56, 60, 317, 78);
inline const QRect kCardsUpdatedRect = Edges(56, 80, 317, 96);
inline const QRect kBottomLineRect = Edges(50, 500, 750, 520);
// Below the free space figure: why Install is off.
inline const QRect kRefusalRect = Edges(54, 185, 317, 203);
// Under the package list: the files that are not valid packages.
inline const QRect kListRect(336, 192, 388, 220);
// Rows free between the list and the buttons.
inline constexpr int kFreeBelowList = 19;
// Files the line under the list names one by one.
inline constexpr size_t kUnusableNamed = 3;
inline constexpr unsigned kAndMore = 1645;

// The cards of "All connected cards": those with a serial number, which the
// device program's configuration receives.
inline std::vector<LocalCard> AllCards(const std::vector<DeviceInfo>& devices) {
  std::vector<LocalCard> cards;
  for (const DeviceInfo& device : devices) {
    if (!device.serial.empty()) cards.push_back({device.serial, device.root});
  }
  return cards;
}

// The program's settings file, read and written each time, so that it
// follows $XDG_CONFIG_HOME as it is then.
inline QString SettingsFile() {
  return QString::fromStdString(UserConfigFolder()) + QStringLiteral("updatezantor.conf");
}
inline const QString kLastFolderKey = QStringLiteral("local/lastFolder");

inline void DrawElided(QPainter& painter, const QRect& rect, const QString& text) {
  painter.drawText(rect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
                   painter.fontMetrics().elidedText(text, Qt::ElideRight, rect.width()));
}

}  // namespace zantor::local_view
