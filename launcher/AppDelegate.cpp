/*
 * Starts the main app, detached, if its executable lies at the expected place relative to the
 * launcher and no instance runs yet. The path check comes first, so a misplaced launcher logs and
 * returns without asking SingleInstance.
 */
#include "AppDelegate.h"

#include "SkyhopSession/SingleInstance.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>

Q_LOGGING_CATEGORY(lcLauncher, "skyhop.launcher")

QString AppDelegate::mainExecutable()
{
  // The macro is a string literal joined to "/" at compile time; cleanPath then folds any ".." in
  // the result.
  return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/" SKYHOP_MAIN_FROM_LAUNCHER));
}

void AppDelegate::applicationDidFinishLaunching()
{
  const QString app = mainExecutable();
  if (!QFileInfo(app).isExecutable()) {
    // Started from anywhere but its installed place: there is no app beside it.
    qCInfo(lcLauncher).noquote() << "no Skyhop at" << app;
    return;
  }
  if (SingleInstance::isRunning()) {
    qCInfo(lcLauncher) << "Skyhop runs already";
    return;
  }
  if (QProcess::startDetached(app, {QStringLiteral("--background")}))
    qCInfo(lcLauncher) << "started Skyhop";
  else
    qCWarning(lcLauncher).noquote() << "cannot start" << app;
}
