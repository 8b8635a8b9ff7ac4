#pragma once

#include <QLocale>

namespace panel {

// The app in the user's language: installs the app's translation for `locale` (by default the
// user's: LANGUAGE, LC_MESSAGES, LANG) and Qt's own, when there is one. False when the app has none
// for that language (it then speaks English).
bool installTranslations(const QLocale& locale = QLocale());

} // namespace panel
