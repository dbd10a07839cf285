#include <sys/prctl.h>
#include <unistd.h>

#include <QApplication>
#include <QStringList>
#include <cstdio>
#include <cstring>

#include "core/global_data.h"
#include "platform/program_version.h"
#include "ui/check_type_view.h"
#include "ui/dialogs.h"
#include "ui/first_paint_quit.h"
#include "ui/single_instance.h"
#include "ui/update_zantor_app.h"

namespace {

constexpr const char* kHelp =
    "Usage: updatezantor [OPTION]... [FOLDER]\n"
    "Keeps the memory card of a handheld vehicle-diagnostic device up to date: finds the\n"
    "card, shows what is installed on it, updates it from the maker's server or from a\n"
    "folder of package files, and deletes what is no longer wanted.\n"
    "With FOLDER (or a package file in it), the local update opens on that folder.\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "Qt's own options (-platform NAME, -display DISPLAY, -style NAME) are taken as well.\n"
    "\n"
    "Environment:\n"
    "  UPDATEZANTOR_MEDIA    colon-separated folders to use as media besides the removable\n"
    "                        mounts\n"
    "  UPDATEZANTOR_SERVER   the update server to use, [https://]host[:port]\n"
    "\n"
    "Exit status: 0 done, 1 the program could not start, 2 a bad command line.\n";

// Answers --help and --version before any window system is touched; true
// when the program is to end with `status`.
bool AnswerInfoOptions(int argc, char** argv, int& status) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      status = 0;
      return true;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", zantor::VersionText("updatezantor").c_str());
      status = 0;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (AnswerInfoOptions(argc, argv, status)) return status;
  // A password passes through: no core file, and no other process of this
  // user may read our memory.
  ::prctl(PR_SET_DUMPABLE, 0);
  QApplication application(argc, argv);
  // Wayland names the window by this id, so the desktop finds its entry and icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("example.zantor.updatezantor"));
  // Qt has taken its own options out; any other option is a mistake.
  const QStringList arguments = QCoreApplication::arguments();
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    if (arguments[i].startsWith(QLatin1Char('-'))) {
      std::fprintf(stderr, "updatezantor: unknown option \"%s\" (see --help)\n",
                   arguments[i].toLocal8Bit().constData());
      return 2;
    }
  }
  QString bad;
  const QString folder = zantor::CUpdateZantorApp::FolderArgument(arguments, &bad);
  if (!bad.isEmpty()) {
    std::fprintf(stderr, "updatezantor: \"%s\" is no folder or file\n",
                 bad.toLocal8Bit().constData());
    return 2;
  }
  zantor::QtDialogs dialogs;
  zantor::CUpdateZantorApp app(
      zantor::theGlobalData(), dialogs, zantor::SingleInstance::DefaultBasePath(), [] { _exit(0); },
      zantor::ProgramFunctionViews(), zantor::kStuckQuitWait);
  app.SetStartFolder(folder);
  if (!app.InitInstance()) return 0;
  zantor::QuitAfterFirstPaintIfAsked(app.firstView());
  return application.exec();
}
