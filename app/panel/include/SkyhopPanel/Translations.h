#pragma once

#include <QLocale>
#include <QString>

namespace panel {

// The app in the user's language: installs the app's translation for `locale` (by default the
// user's: LANGUAGE, LC_MESSAGES, LANG) and Qt's own, when there is one. False when the app has none
// for that language (it then speaks English).
bool installTranslations(const QLocale& locale = QLocale());

// A text too long for the catalogue (a page of HTML) in the installed translation's language:
// translations/NAME_LANGUAGE.html, built into the app; the English resource where there is none.
QString translatedText(const QString& englishResource, const QString& name);

} // namespace panel
