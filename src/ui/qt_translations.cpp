#include "ui/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QString>

#include "platform/locale_languages.h"

namespace zantor {

std::unique_ptr<QTranslator> InstallQtTranslations(uint16_t languageId) {
  const std::string name = LocaleNameOfLanguage(languageId);
  if (name.empty()) return nullptr;
  const QLocale locale(QString::fromStdString(name));
  if (locale.language() == QLocale::English) return nullptr;
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    return nullptr;
  }
  QCoreApplication::installTranslator(translator.get());
  return translator;
}

}  // namespace zantor
