#include "ui/function_views.h"

namespace zantor {

namespace {

ViewFactory OnlineViewFactory() { return {}; }

ViewFactory LocalViewFactory() { return {}; }

ViewFactory DeleteViewFactory() { return {}; }

}  // namespace

FunctionViews ProgramFunctionViews() {
  return FunctionViews{OnlineViewFactory(), LocalViewFactory(), DeleteViewFactory()};
}

}  // namespace zantor
