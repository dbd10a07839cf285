// The history view: the service register's records, newest first, of the card
// the chooser showed or of every card, and their export as CSV (the same file
// as `updatezantor-cli history --csv`). Back returns to the chooser.
#pragma once

#include <QBasicTimer>
#include <optional>
#include <string>
#include <vector>

#include "core/service_register.h"
#include "ui/parent_view.h"

class QComboBox;
class QTreeWidget;

namespace zantor {

inline constexpr int kHistoryViewId = 2130;
inline constexpr int kHistoryListId = 2262;
inline constexpr int kHistoryFilterId = 2263;
inline constexpr int kHistoryExportButtonId = 2264;

class CHistoryView : public CParentView {
  Q_OBJECT

 public:
  // `serial`: the card the chooser shows (empty: none, so every card).
  // `localPath` and `sharedUri` as ServiceRegister takes them (tests).
  CHistoryView(ViewContext& context, QWidget* frame, std::string serial, std::string localPath = {},
               std::optional<std::string> sharedUri = std::nullopt);
  ~CHistoryView() override;

  // Reads the register (a shared one may take a few seconds to answer).
  void PrepareView() override;

  // The records the list shows, newest first.
  const std::vector<ServiceRecord>& shownRecords() const { return shown_; }
  bool allCards() const;
  // How many records are shown, and whose (or why none could be read).
  QString countText() const;
  void ShowAllCards(bool all);

 protected:
  void OnDraw(QPainter& painter) override;
  QWidget* FirstFocus() override;
  // A press made while the view was prepared has had its chance to be
  // swallowed 10 ms after the view shows or gets the focus; later ones work.
  void focusInEvent(QFocusEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  void Load();
  void FillList();
  void ExportClicked();
  // Writes the shown records to `path` (empty: the dialog was cancelled).
  void ExportTo(const std::string& path);
  std::string TextOf(unsigned id) const { return Text(id).toStdString(); }

  const std::string serial_;
  const std::string localPath_;
  const std::optional<std::string> sharedUri_;
  std::vector<ServiceRecord> records_;  // of every card
  std::vector<ServiceRecord> shown_;
  bool fromShared_ = false;
  bool sharedConfigured_ = false;
  QString loadError_;

  QComboBox* filterBox_ = nullptr;
  QTreeWidget* list_ = nullptr;
  CBitmapButton* exportButton_ = nullptr;
  QBasicTimer focusTimer_;
};

}  // namespace zantor
