// The function chooser: the first view. Three buttons lead to the online
// update, local update and deletion views and show only while a medium is
// connected; a fourth, beside Eject, to the history view. Choosing one
// replaces the chooser until that view goes Back.
#pragma once

#include <set>
#include <string>

#include "ui/function_views.h"
#include "ui/parent_view.h"

class QLabel;

namespace zantor {

class CMainFrame;
class CardEjector;

inline constexpr int kCheckTypeViewId = 2125;
inline constexpr int kOnlineButtonId = 2226;
inline constexpr int kLocalButtonId = 2227;
inline constexpr int kDeleteButtonId = 2228;
inline constexpr int kChooserEjectButtonId = 2237;
// What to do when no card is found, in place of the function buttons.
inline constexpr int kNoCardStepsId = 2239;
// The service register's records; shown with or without a card.
inline constexpr int kHistoryButtonId = 2261;
inline constexpr int kLocalViewId = 2126;
inline constexpr int kFunctionViewId = 2129;

class CCheckTypeView : public CParentView {
  Q_OBJECT

 public:
  CCheckTypeView(ViewContext& context, CMainFrame& frame,
                 FunctionViews views = ProgramFunctionViews());

  enum class SwitchKind {
    Prepared,  // splash window, PrepareView, the next click swallowed (online, deletion)
    Direct,    // shown at once (local update)
  };
  // Replaces the chooser by the view `create` makes; null when it made none.
  CParentView* SwitchToView(const ViewFactory& create, SwitchKind kind);
  // The function view `from` went Back: the chooser shows again, with the
  // cards as they are now, and `from` is deleted once its handler returns.
  void ReturnFrom(CParentView* from);
  // Shows the local update view, from the chooser or when it shows already,
  // on the package folder `folder`; false when another view is at work.
  bool OpenLocalOn(const QString& folder);

  CParentView* onlineView = nullptr;
  CParentView* localView = nullptr;
  CParentView* deleteView = nullptr;
  CParentView* historyView = nullptr;

  // What an eject under way, or the last one, says (empty: nothing).
  const QString& ejectStatus() const { return ejectStatus_; }

 protected:
  void OnDeviceChanged() override;
  void OnDraw(QPainter& painter) override;
  // The first function button while they show; else the view itself, so
  // that a Space right after the start does not press Exit.
  QWidget* FirstFocus() override;
  void showEvent(QShowEvent* event) override;

 private:
  // With a medium: the first one's serial is current and the buttons show;
  // without: string 170 and no buttons.
  void ApplyDeviceState();
  // Once per medium and run: a message box naming the installations its
  // journal says were interrupted, or saying that the journal is unreadable.
  void TellInterruptedInstalls();
  void EjectClicked();
  // The function and eject buttons, off while a card is being ejected.
  void EnableFunctions(bool enabled);

  CMainFrame& frame_;
  FunctionViews views_;
  CBitmapButton* onlineButton_ = nullptr;
  CBitmapButton* localButton_ = nullptr;
  CBitmapButton* deleteButton_ = nullptr;
  CBitmapButton* ejectButton_ = nullptr;
  CBitmapButton* historyButton_ = nullptr;
  QLabel* noCardSteps_ = nullptr;
  CardEjector* ejector_ = nullptr;   // owned by this view
  QString ejectStatus_;              // drawn in black where the red notice goes
  std::set<std::string> toldMedia_;  // root and serial of the media already told
};

}  // namespace zantor
