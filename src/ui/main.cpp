#include <unistd.h>

#include <QApplication>

#include "core/global_data.h"
#include "ui/dialogs.h"
#include "ui/single_instance.h"
#include "ui/update_zantor_app.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  zantor::QtDialogs dialogs;
  zantor::CUpdateZantorApp app(zantor::theGlobalData(), dialogs,
                               zantor::SingleInstance::DefaultBasePath(), [] { _exit(0); });
  if (!app.InitInstance()) return 0;
  return application.exec();
}
