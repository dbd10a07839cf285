/*
 * Builds the application object over the global data and the Qt dialogs, then enters the event
 * loop if InitInstance agrees.
 */
#include <unistd.h>

#include <QApplication>

#include "core/global_data.h"
#include "ui/check_type_view.h"
#include "ui/dialogs.h"
#include "ui/first_paint_quit.h"
#include "ui/single_instance.h"
#include "ui/update_zantor_app.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  zantor::QtDialogs dialogs;
  // _exit ends the process at once, without destructors or exit handlers.
  zantor::CUpdateZantorApp app(zantor::theGlobalData(), dialogs,
                               zantor::SingleInstance::DefaultBasePath(), [] { _exit(0); });
  if (!app.InitInstance()) return 0;
  zantor::QuitAfterFirstPaintIfAsked(app.firstView());
  return application.exec();
}
