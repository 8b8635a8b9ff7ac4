/*
 * Keeps the start at login as a desktop entry in the user's autostart directory, beside a stored
 * switch. Writing, removing and testing the entry go through the same path function, so they agree
 * on the file. Whether the launcher is executable decides which of the two counts: with it the
 * file is the truth, without it the switch is. Turning the setting on or off stores the switch
 * first and then brings the file in line.
 */
#include "SkyhopDesktop/StartOnLaunchManager.h"

#include "KPStatisticModule/KPStatisticTool.h"
#include "platform/BuildSettings.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>

Q_LOGGING_CATEGORY(lcLogin, "skyhop.panel.login")

using namespace skyhop;

namespace {

constexpr char kStartOnLaunchKey[] = "kStartOnLaunchKey";

// An argument of an Exec line: quoted when it has to be, with the quoting's escapes, then written
// as a desktop entry string (whose own escape doubles each backslash).
QString execArgument(const QString& path)
{
  // Characters that an Exec line allows only inside double quotes.
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`=%");
  bool quote = false;
  for (QChar c : path)
    quote = quote || reserved.contains(c);
  QString arg = path;
  if (quote) {
    QString escaped;
    for (QChar c : path) {
      // These four keep a special meaning within the quotes, so each gets a backslash.
      if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
        escaped += QLatin1Char('\\');
      escaped += c;
    }
    arg = QLatin1Char('"') + escaped + QLatin1Char('"');
  }
  // A single percent sign would start a field code such as %u, so a literal one is doubled.
  arg.replace(QLatin1Char('%'), QStringLiteral("%%"));
  // Has to come last, to double the backslashes added by the quoting as well. The path /opt/a$b
  // 5%/x becomes "/opt/a\\$b 5%%/x", and a backslash in a path ends up as four.
  return arg.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
}

} // namespace

bool StartOnLaunchManager::isStartOnLaunch()
{
  if (QFileInfo(launcherPath()).isExecutable())
    return QFile::exists(autostartEntryPath());
  return UserDefaults::standard().boolean(QString::fromLatin1(kStartOnLaunchKey));
}

void StartOnLaunchManager::forget()
{
  const QString entry = autostartEntryPath();
  // A missing entry is no failure. The stored switch is not touched here.
  if (QFile::exists(entry) && !QFile::remove(entry))
    qCWarning(lcLogin).noquote() << "cannot remove" << entry;
}

QString StartOnLaunchManager::launcherPath()
{
  // Taken relative to the running program, so an installation keeps working under another prefix.
  // The application object has to exist by now.
  return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/" SKYHOP_LAUNCHER_FROM_BIN));
}

QString StartOnLaunchManager::autostartEntryPath()
{
  // A changed identifier would leave the old entry behind, still starting at login but no longer
  // found here.
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart/") +
         BuildSettings::instance().value(QStringLiteral("launcher_bundle_identifier")) + QStringLiteral(".desktop");
}

QString StartOnLaunchManager::autostartEntry(const QString& launcher)
{
  // Both values go into one arg() call, which replaces them in a single pass. With chained calls,
  // a %2 within the display name would be filled in too.
  return QStringLiteral("[Desktop Entry]\n"
                        "Type=Application\n"
                        "Name=%1\n"
                        "Comment=Starts %1 when you log in\n"
                        "Exec=%2\n"
                        "Icon=skyhop\n"
                        "Terminal=false\n"
                        "NoDisplay=true\n"
                        "X-GNOME-Autostart-enabled=true\n")
      .arg(BuildSettings::instance().displayName(), execArgument(launcher));
}

void StartOnLaunchManager::setIsStartOnLaunch(bool enable)
{
  KPStatisticTool::trackEvent(QStringLiteral("start_on_launch"),
                              {{QStringLiteral("enable"), enable ? QStringLiteral("YES") : QStringLiteral("NO")}});
  // Stored before the launcher is looked for, so the choice is kept even when the function returns
  // early.
  UserDefaults::standard().setObject(enable, QString::fromLatin1(kStartOnLaunchKey));
  UserDefaults::standard().synchronize();
  const QString launcher = launcherPath();
  if (!QFileInfo(launcher).isExecutable()) {
    qCInfo(lcLogin).noquote() << "no launcher at" << launcher << "- start at login is stored, not registered";
    return;
  }
  const QString entry = autostartEntryPath();
  bool ok = true;
  if (enable) {
    QDir().mkpath(QFileInfo(entry).absolutePath());
    // Writes to a temporary file that takes the entry's place only on commit, so a failed write
    // leaves an earlier entry whole.
    QSaveFile f(entry);
    ok = f.open(QIODevice::WriteOnly) && f.write(autostartEntry(launcher).toUtf8()) >= 0 && f.commit();
  } else if (QFile::exists(entry)) {
    ok = QFile::remove(entry);
  }
  if (!ok)
    qCWarning(lcLogin) << "SMLoginItemSetEnabled failed!";
}
