#include "AppDelegate.h"

#include "SkyhopCore/SkyhopCore.h"
#include "SkyhopPanel/MainViewController.h"

#include "KPVPNModule/KPVPNManager.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QProcess>

Q_LOGGING_CATEGORY(lcApp, "skyhop.app.tray")

void AppDelegate::applicationDidFinishLaunching()
{
  // The panel (and with it the tray icon) comes first, so the icon is there at once; the account,
  // the VPN manager and the server list start behind it. Qt's text fields have the standard editing
  // keys, so there is no Edit menu to build.
  MainViewController& panel = MainViewController::instance();
  SkyhopCore::start({}, [] { qCInfo(lcApp) << "ready"; });
  panel.showMainView();
}

void AppDelegate::applicationWillTerminate()
{
  SkyhopCore::shutdown();
  if (!SkyhopForMacUtil::isRestart())
    return;
  // A new instance of this same program, on its own.
  if (!QProcess::startDetached(QCoreApplication::applicationFilePath(), {}))
    qCWarning(lcApp) << "cannot start Skyhop again";
}
