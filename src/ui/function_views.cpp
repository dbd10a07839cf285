#include "ui/function_views.h"

#include "core/global_data.h"
#include "ui/car_file_del_view.h"
#include "ui/check_type_view.h"
#include "ui/history_view.h"
#include "ui/local_update_view.h"
#include "ui/net_update_view.h"

namespace zantor {

namespace {

ViewFactory OnlineViewFactory() {
  return [](ViewContext& context, QWidget* frame) -> CParentView* {
    return new CNetUpdateView(context, frame);
  };
}

ViewFactory LocalViewFactory() {
  return [](ViewContext& context, QWidget* frame) -> CParentView* {
    return new CLocalUpdateView(context, kLocalViewId, frame);
  };
}

ViewFactory DeleteViewFactory() {
  return [](ViewContext& context, QWidget* frame) -> CParentView* {
    return new CCarFileDelView(context, frame);
  };
}

// Of the card the chooser shows, if any.
ViewFactory HistoryViewFactory() {
  return [](ViewContext& context, QWidget* frame) -> CParentView* {
    // Without a card the serial is the last one's: every card then.
    return new CHistoryView(
        context, frame,
        context.data.deviceList.empty() ? std::string() : context.data.deviceSerial);
  };
}

}  // namespace

FunctionViews ProgramFunctionViews() {
  return FunctionViews{OnlineViewFactory(), LocalViewFactory(), DeleteViewFactory(),
                       HistoryViewFactory()};
}

}  // namespace zantor
