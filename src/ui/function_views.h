// How the chooser makes each function view. A factory creates the view as a
// child of `frame` with its control id; an empty factory leaves its button
// without effect.
#pragma once

#include <functional>

class QWidget;

namespace zantor {

class CParentView;
struct ViewContext;

using ViewFactory = std::function<CParentView*(ViewContext& context, QWidget* frame)>;

struct FunctionViews {
  ViewFactory online;    // button 2226, control id 2129, prepared under the splash
  ViewFactory local;     // button 2227, control id 2126, shown at once
  ViewFactory deletion;  // button 2228, control id 2129, prepared under the splash
  ViewFactory history;   // button 2261, control id 2130, prepared under the splash
};

// The program's views.
FunctionViews ProgramFunctionViews();

}  // namespace zantor
