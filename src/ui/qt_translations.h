// Qt's own texts (standard buttons, the folder dialog) in the language of the
// loaded language module, from the translations Qt installs.
#pragma once

#include <QTranslator>
#include <cstdint>
#include <memory>

namespace zantor {

// Loads Qt's translation for `languageId` and installs it on the running
// application (the default locale stays as the system set it). Nothing when the language is English
// or Qt has no translation for it (Qt's own English stays). The translator must outlive its use:
// keep the result.
std::unique_ptr<QTranslator> InstallQtTranslations(uint16_t languageId);

}  // namespace zantor
