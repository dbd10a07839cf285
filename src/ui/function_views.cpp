/*
 * Supplies the factories behind the chooser's three buttons. Asking for them builds no view; each
 * is created, with the frame passed on, when its factory is called.
 */
#include "ui/function_views.h"

#include "ui/car_file_del_view.h"
#include "ui/check_type_view.h"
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

}  // namespace

FunctionViews ProgramFunctionViews() {
  // The order must follow the fields of FunctionViews: all three share one type, so swapped
  // entries would compile and open the wrong view.
  return FunctionViews{OnlineViewFactory(), LocalViewFactory(), DeleteViewFactory()};
}

}  // namespace zantor
