// The deletion view: the user picks a medium by its serial, ticks installed
// software (one row per vehicle, version and language) and deletes it after a
// yes/no question. The deletion worker runs on its own thread and reports by
// posted messages; meanwhile the view shows its progress in the status line
// and keeps its controls disabled. The view follows media plugged in and
// pulled out. A deletion is bound to the card it was chosen on. Closing it
// ends the process, once a running deletion has ended.
#pragma once

#include <sys/types.h>

#include <QBasicTimer>
#include <memory>
#include <string>
#include <vector>

#include "core/task_queue.h"
#include "removal/delete_worker.h"
#include "removal/deletion_list.h"
#include "ui/gui_thread_call.h"
#include "ui/parent_view.h"

class QComboBox;
class QModelIndex;
class QTreeWidget;

namespace zantor {

class CardEjector;
class DeletionRunner;

inline constexpr int kSoftwareListId = 2428;
inline constexpr int kDeleteRunButtonId = 2235;

class CCarFileDelView : public CParentView {
  Q_OBJECT

 public:
  // The worker delivers to `workerSink` when given (it must pass every event
  // on to deleteEvents(); tests use it to hold the worker at a chosen
  // event), else to the view itself.
  CCarFileDelView(ViewContext& context, QWidget* frame,
                  std::shared_ptr<DeleteEventSink> workerSink = nullptr);
  // Waits for a running worker to finish its current item.
  ~CCarFileDelView() override;

  // Fills the serial box and the software list (the chooser calls it while
  // its splash window is up).
  void PrepareView() override;

  // The rows as shown, with their check marks.
  std::vector<DeletionRow> Rows() const;

  std::string selectedSerial;
  std::string shownSerial;
  bool deleting = false;

  bool WorkRunning() const override;
  // Where the worker's events go to reach this view (any thread).
  std::shared_ptr<DeleteEventSink> deleteEvents() const { return events_; }
  // A quit is confirmed and waits for the deletion to end.
  bool quitting = false;

  void OnSessionEnd(std::chrono::milliseconds bound) override;

 protected:
  void OnDeviceChanged() override;
  void OnClose() override;
  void OnDraw(QPainter& painter) override;
  void focusInEvent(QFocusEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // The list: ticking entries is what comes first.
  QWidget* FirstFocus() override;

 private:
  // One line per entry, each after a line break, up to ten; then "and N more".
  std::string EntryLines(const std::vector<TaskItem>& items) const;
  bool exitRequested_ = false;  // the process is told to end; once is enough
  void FillSerialBox();
  void FillSoftwareList();
  void AddSoftwareRow(const DeletionRow& row);
  void OnSerialChange();
  void OnRowClick(const QModelIndex& index);
  void OnDelete();
  // The question was answered Yes: the worker starts on the queued entries.
  void StartDeletion();
  void OnDeleteEvent(const DeleteEvent& event);
  // The run ended: says what it did, and offers Eject when everything went.
  void OnRunEnded(const std::vector<DeleteOutcome>& outcomes);
  // The card the entries were chosen on is still the one shown.
  bool SameCard() const;
  void InvertRow(int row);
  void SetControlsEnabled(bool enabled);

  QComboBox* serialBox_ = nullptr;
  QTreeWidget* softwareList_ = nullptr;
  CBitmapButton* deleteButton_ = nullptr;
  // The worker's events, handed to this view's thread; they wait while a
  // question is open.
  std::shared_ptr<GuiEventSink<DeleteEvent>> events_;
  // Kept alive for the worker, which may deliver until the runner is gone.
  std::shared_ptr<DeleteEventSink> workerSink_;
  // Holds deleteQueue, the worker's thread slot and stop event, vehiclesPath.
  std::unique_ptr<DeletionRunner> runner_;
  QBasicTimer focusTimer_;
  // The card of the last Delete press: serial, root, device id of the root.
  std::string runSerial_;
  std::string runRoot_;
  dev_t runDevice_ = 0;
  size_t runCount_ = 0;             // entries queued by that press
  CardEjector* ejector_ = nullptr;  // owned by this view
};

}  // namespace zantor
