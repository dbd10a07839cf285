// The online view's list of software: a report list with a check box in
// column 0 that shows a SoftwareTable. Headings always fit, and the columns
// are as wide as their cells; a cell whose text is still cut shows it as a
// tooltip.
#pragma once

#include <QTreeWidget>
#include <cstddef>

#include "online/software_table.h"

namespace zantor {

class CSoftwareList : public QTreeWidget {
  Q_OBJECT

 public:
  // Six columns headed by `headers`.
  CSoftwareList(QWidget* parent, const QStringList& headers);

  // Rebuilds every row from `table`.
  void ShowTable(const SoftwareTable& table);
  // Redraws one row; a row beyond the table or the list changes nothing.
  void ShowRow(const SoftwareTable& table, size_t row);

 protected:
  bool viewportEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void FitColumns();
  // The width the widest cell of `column` needs; 0 for an empty column.
  int ContentWidth(int column) const;
  int CellMargin() const;
  int statusWidth_ = 0;
};

}  // namespace zantor
