#include "ui/software_list.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QScrollBar>
#include <QToolTip>
#include <algorithm>

namespace zantor {

namespace {

constexpr int kColumns = 6;
constexpr int kNameColumn = 1;
constexpr int kStatusColumn = 5;
// The least each column takes; the cells widen all but the name.
constexpr int kColumnWidths[kColumns] = {24, 60, 40, 56, 56, 56};

QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

CSoftwareList::CSoftwareList(QWidget* parent, const QStringList& headers) : QTreeWidget(parent) {
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setTextElideMode(Qt::ElideRight);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setColumnCount(kColumns);
  setHeaderLabels(headers);

  header()->setStretchLastSection(false);
  header()->setSectionsMovable(false);
  header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  FitColumns();
}

int CSoftwareList::CellMargin() const {
  // The style's text margin on either side of a cell's text, and a pixel
  // each for the rounding of the text's width and the cell's grid line.
  return 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 2);
}

int CSoftwareList::ContentWidth(int column) const {
  const int kCellMargin = CellMargin();
  const QFontMetrics metrics(font());
  int widest = 0;
  for (int r = 0; r < topLevelItemCount(); ++r) {
    widest = std::max(widest, metrics.horizontalAdvance(topLevelItem(r)->text(column)));
  }
  return widest == 0 ? 0 : widest + kCellMargin;
}

void CSoftwareList::FitColumns() {
  // Every heading shows whole, and every column as much as its longest cell
  // needs, as far as the list beside its vertical scroll bar holds them: the
  // name gets what is left once the status has its room (a status never
  // shrinks while the table stands, so the columns do not jump as a
  // percentage grows). When the words of a run are longer than that, the
  // status is cut at the end, and its percentage, which comes first, stays;
  // a cut cell shows its text as a tooltip.
  const auto least = [this](int column) {
    return std::max(kColumnWidths[column], header()->sectionSizeHint(column));
  };
  statusWidth_ = std::max(statusWidth_, ContentWidth(kStatusColumn));
  int fixed = 0;
  for (int column = 0; column < kColumns; ++column) {
    if (column == kNameColumn || column == kStatusColumn) continue;
    int width = least(column);
    if (column != 0) width = std::max(width, ContentWidth(column));
    setColumnWidth(column, width);
    fixed += width;
  }
  // The vertical scroll bar takes its width only when the rows need it.
  int room = width() - 2 * frameWidth();
  if (const int rows = topLevelItemCount(); rows > 0) {
    const int shown = height() - 2 * frameWidth() - header()->sizeHint().height();
    if (rows * std::max(1, sizeHintForRow(0)) > shown)
      room -= verticalScrollBar()->sizeHint().width();
  }
  const int status =
      std::max(least(kStatusColumn), std::min(statusWidth_, room - fixed - least(kNameColumn)));
  setColumnWidth(kStatusColumn, status);
  setColumnWidth(kNameColumn, std::max(least(kNameColumn), room - fixed - status));
}

void CSoftwareList::resizeEvent(QResizeEvent* event) {
  QTreeWidget::resizeEvent(event);
  FitColumns();
}

void CSoftwareList::ShowTable(const SoftwareTable& table) {
  setUpdatesEnabled(false);
  clear();
  for (size_t r = 0; r < table.size(); ++r) {
    auto* item = new QTreeWidgetItem(this);
    // The view toggles check marks itself, so the list's own check-box
    // handling is off.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    ShowRow(table, r);
  }
  statusWidth_ = 0;
  FitColumns();
  setUpdatesEnabled(true);
}

void CSoftwareList::ShowRow(const SoftwareTable& table, size_t row) {
  if (row >= table.size()) return;
  QTreeWidgetItem* item = topLevelItem(static_cast<int>(row));
  if (item == nullptr) return;
  const SoftwareRow& r = table.rows()[row];
  item->setCheckState(0, r.checked ? Qt::Checked : Qt::Unchecked);
  item->setText(1, Q(r.name));
  item->setText(2, Q(r.language));
  item->setText(3, Q(r.installed));
  item->setText(4, Q(r.available));
  item->setText(5, Q(r.status));
  const QBrush text = r.dimmed ? QBrush(Qt::gray) : QBrush();
  for (int column = 0; column < kColumns; ++column) item->setForeground(column, text);
  if (!signalsBlocked() && updatesEnabled()) FitColumns();
}

bool CSoftwareList::viewportEvent(QEvent* event) {
  if (event->type() != QEvent::ToolTip) return QTreeWidget::viewportEvent(event);
  auto* help = static_cast<QHelpEvent*>(event);
  const QModelIndex index = indexAt(help->pos());
  const QString text = index.data(Qt::DisplayRole).toString();
  const QRect cell = visualRect(index);
  const int needed = QFontMetrics(font()).horizontalAdvance(text) + CellMargin();
  if (index.isValid() && !text.isEmpty() && needed > cell.width()) {
    QToolTip::showText(help->globalPos(), text, viewport(), cell);
  } else {
    QToolTip::hideText();
    event->ignore();
  }
  return true;
}

}  // namespace zantor
