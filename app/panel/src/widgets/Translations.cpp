#include "SkyhopPanel/Translations.h"

#include <QCoreApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QLoggingCategory>
#include <QTranslator>

Q_LOGGING_CATEGORY(lcTranslations, "skyhop.panel.translations")

namespace panel {

namespace {
QString g_language; // of the installed translation; empty: the sources' English
}

bool installTranslations(const QLocale& locale)
{
  g_language.clear();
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
  if (!own->load(locale, QStringLiteral("skyhop"), QStringLiteral("_"), QStringLiteral(":/i18n"))) {
    qCDebug(lcTranslations).noquote() << "no translation for" << locale.uiLanguages().join(QLatin1Char(','));
    return false;
  }
  app = own.release();
  QCoreApplication::installTranslator(app);
  g_language = locale.name().section(QLatin1Char('_'), 0, 0);
  // Qt's own texts (the standard context menus of text fields, ...), where installed.
  auto base = std::make_unique<QTranslator>();
  if (base->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    qt = base.release();
    QCoreApplication::installTranslator(qt);
  }
  qCInfo(lcTranslations).noquote() << "speaking" << locale.name();
  return true;
}

QString translatedText(const QString& englishResource, const QString& name)
{
  QFile translated(QStringLiteral(":/i18n/%1_%2.html").arg(name, g_language));
  QFile english(englishResource);
  QFile& f = !g_language.isEmpty() && translated.exists() ? translated : english;
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace panel
