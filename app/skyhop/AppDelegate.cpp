#include "AppDelegate.h"

#include "SkyhopCore/SkyhopCore.h"
#include "SkyhopDesktop/KPLocalNotificationManager.h"
#include "SkyhopPanel/MainViewController.h"
#include "SkyhopPanel/PrivacyViewController.h"
#include "SkyhopDesktop/UpdateCheck.h"

#include "KPVPNModule/KPVPNManager.h"
#include "KPVPNModule/KPVPNNames.h"
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QProcess>

#include <malloc.h>

Q_LOGGING_CATEGORY(lcApp, "skyhop.app.tray")

void AppDelegate::applicationDidFinishLaunching(bool showPanel)
{
  // The panel (and with it the tray icon) comes first, so the icon is there at once; the account,
  // the VPN manager and the server list start behind it. Qt's text fields have the standard editing
  // keys, so there is no Edit menu to build.
  MainViewController& panel = MainViewController::instance();
  // Building a catalogue parses and copies the whole list; what it let go of goes back to the system
  // (the allocator keeps it otherwise, and a tray app lives for the whole session).
  for (const char* name : {kNotifyServersReady, kNotifyServersUpdate})
    skyhop::NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(name), this,
                                                            [](const skyhop::Notification&) { malloc_trim(0); });
  SkyhopCore::Options options;
  options.automaticUpdateChecks = [] { Updater::sharedUpdater().setAutomaticallyChecksForUpdates(true); };
  options.monitorWifi = true;
  options.setupLocalNotifications = [] { KPLocalNotificationManager::manager().setupUNUserNotificationCenter(); };
  SkyhopCore::start(options, [] { qCInfo(lcApp) << "ready"; });
  // Started by the user, the panel opens; started at login (--background) the app waits in the tray
  // (a first run still shows the privacy policy, which nothing can start without).
  if (showPanel || !PrivacyViewController::isAgree())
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
