/*
 * Ejects one card at a time without blocking the GUI thread. Start marks the object busy, keeps
 * the callback and hands EjectMedium to a detached thread, which posts its result through the
 * shared GuiThreadCall. Finish then runs on the GUI thread, shows the outcome and releases the
 * busy mark. Destruction detaches that GuiThreadCall first, so a late result finds nothing to
 * call.
 */
#include "ui/card_ejector.h"

#include <thread>

#include "install/eject_message.h"
#include "ui/dialogs.h"
#include "ui/gui_thread_call.h"
#include "ui/parent_view.h"

namespace zantor {

namespace {

constexpr unsigned kApplicationTitle = 129;

}  // namespace

CardEjector::CardEjector(CParentView& view, std::function<void(const QString&)> showStatus)
    : QObject(&view),
      view_(view),
      showStatus_(std::move(showStatus)),
      gui_(std::make_shared<GuiThreadCall>(this)) {}

CardEjector::~CardEjector() { gui_->Detach(); }

bool CardEjector::Start(const std::string& serial, const std::string& root,
                        std::function<void(const EjectResult&)> ended) {
  if (running_) return false;
  running_ = true;
  ended_ = std::move(ended);
  showStatus_(
      QString::fromStdString(FormatText(view_.Text(kEjectingString).toStdString(), {serial})));
  // Detached: closing the window must not wait for UDisks2. The thread owns
  // copies of all it uses, and its result reaches this object only while it
  // exists.
  std::thread([gui = gui_, serial, root, this] {
    const EjectResult result = EjectMedium(root);
    gui->Post([this, serial, root, result] { Finish(serial, root, result); });
  }).detach();
  return true;
}

void CardEjector::Finish(const std::string& serial, const std::string& root,
                         const EjectResult& result) {
  const StringLookup lookup = [this](unsigned id) { return view_.Text(id).toStdString(); };
  const std::string text = EjectMessageText(result, serial, root, lookup);
  showStatus_(result.removable() ? QString::fromStdString(text) : QString());
  view_.dialogs().ShowMessage(&view_, text, lookup(kApplicationTitle),
                              result.removable() ? MessageIcon::Information : MessageIcon::Warning);
  // Cleared only after the modal box is closed, so a Start made while it is open still returns
  // false, and before the callback, which therefore sees Running() as false.
  running_ = false;
  if (ended_) ended_(result);
}

}  // namespace zantor
