// Runs the GUI tests inside one QApplication, on the offscreen platform unless
// QT_QPA_PLATFORM names another.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>
#include <QTemporaryDir>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Views made with the program's own settings keep their DownLoad folder,
  // account file and service register with this run, not in the user's home.
  QTemporaryDir home;
  qputenv("XDG_CACHE_HOME", (home.path() + "/cache").toLocal8Bit());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toLocal8Bit());
  // The service register too; no test reaches a shared one unless it says so.
  qputenv("XDG_DATA_HOME", (home.path() + "/data").toLocal8Bit());
  qunsetenv("UPDATEZANTOR_REGISTER");
  QApplication app(argc, argv);
  // Figures are grouped by the locale; the tests expect one fixed grouping.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
