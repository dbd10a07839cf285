// Ejecting a card from a view: the eject runs on a thread of its own (it waits
// for UDisks2, and for a password prompt of the desktop, far too long for the
// GUI thread), the view's status says "Ejecting the card ..." meanwhile, and a
// message box says the outcome: that the card may be removed, or how to eject
// it by hand.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/udisks_eject.h"

namespace zantor {

class CParentView;
class GuiThreadCall;

class CardEjector : public QObject {
  Q_OBJECT

 public:
  // `showStatus` puts a line in the view's status area (empty: the view's own
  // status again).
  CardEjector(CParentView& view, std::function<void(const QString&)> showStatus);
  // A running eject goes on alone; its result is dropped.
  ~CardEjector() override;

  // Ejects the card `serial` mounted at `root`; false (and nothing done) while
  // an eject runs. `ended` is called on the GUI thread after the message box.
  bool Start(const std::string& serial, const std::string& root,
             std::function<void(const EjectResult&)> ended = {});
  // Ejects several cards (serial and mount point each) one after the other;
  // one message box then says how each went.
  // `tellRemovable` false: only an eject that failed gets a message box
  // (the status says the rest).
  bool StartAll(std::vector<std::pair<std::string, std::string>> cards,
                std::function<void(const std::vector<EjectResult>&)> ended = {},
                bool tellRemovable = true);
  bool Running() const { return running_; }

 private:
  void Finish(const std::vector<std::pair<std::string, std::string>>& cards,
              const std::vector<EjectResult>& results);
  void End(const std::vector<EjectResult>& results);

  CParentView& view_;
  std::function<void(const QString&)> showStatus_;
  std::shared_ptr<GuiThreadCall> gui_;
  std::function<void(const std::vector<EjectResult>&)> ended_;
  bool running_ = false;
  bool tellRemovable_ = true;
};

}  // namespace zantor
