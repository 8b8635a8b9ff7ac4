/*
 * Installs the app's translation for a locale, then Qt's own where there is one. Each call first
 * removes what the last one installed, so after a failed load the texts stay in the source
 * language.
 */
#include "SkyhopPanel/Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLoggingCategory>
#include <QTranslator>

Q_LOGGING_CATEGORY(lcTranslations, "skyhop.panel.translations")

namespace panel {

bool installTranslations(const QLocale& locale)
{
  static QTranslator* app = nullptr;
  static QTranslator* qt = nullptr;
  for (QTranslator** t : {&app, &qt}) {
    if (*t) {
      QCoreApplication::removeTranslator(*t);
      delete *t;
      *t = nullptr;
    }
  }
  auto own = std::make_unique<QTranslator>();
  // load() also tries shorter names: for de_AT it falls back from skyhop_de_AT to skyhop_de. On
  // failure the unique_ptr frees the translator.
  if (!own->load(locale, QStringLiteral("skyhop"), QStringLiteral("_"), QStringLiteral(":/i18n"))) {
    qCDebug(lcTranslations).noquote() << "no translation for" << locale.uiLanguages().join(QLatin1Char(','));
    return false;
  }
  app = own.release();
  QCoreApplication::installTranslator(app);
  // Qt's own texts (the standard context menus of text fields, ...), where installed.
  auto base = std::make_unique<QTranslator>();
  // Failing here does not change the result; the app's own texts are already in place.
  if (base->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    qt = base.release();
    QCoreApplication::installTranslator(qt);
  }
  qCInfo(lcTranslations).noquote() << "speaking" << locale.name();
  return true;
}

} // namespace panel
