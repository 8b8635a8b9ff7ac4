// skyhop: the tray app. One instance per user session: a second start asks the running one to show
// its panel and ends.
#include "AppDelegate.h"

#include "SkyhopPanel/MainViewController.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QLockFile>
#include <QStandardPaths>

#include <cstdio>

namespace {

constexpr char kBusName[] = "org.skyhop.Skyhop";
constexpr char kObjectPath[] = "/org/skyhop/Skyhop";

// What a second instance calls on the session bus.
class Showing : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.skyhop.Skyhop")
public slots:
  void Show() { MainViewController::instance().showMainView(); }
};

} // namespace

int main(int argc, char** argv)
{
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("skyhop"));
  QApplication::setApplicationDisplayName(QStringLiteral("Skyhop"));
  QApplication::setQuitOnLastWindowClosed(false);

  QDBusConnection bus = QDBusConnection::sessionBus();
  std::unique_ptr<QLockFile> lock;
  Showing showing;
  if (bus.isConnected()) {
    if (!bus.registerService(QString::fromLatin1(kBusName))) {
      bus.call(QDBusMessage::createMethodCall(QString::fromLatin1(kBusName), QString::fromLatin1(kObjectPath),
                                              QString::fromLatin1(kBusName), QStringLiteral("Show")));
      return 0;
    }
    bus.registerObject(QString::fromLatin1(kObjectPath), &showing, QDBusConnection::ExportAllSlots);
  } else {
    // Without a session bus, a lock in the runtime folder keeps it to one instance.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    lock = std::make_unique<QLockFile>(QDir(runtime.isEmpty() ? QDir::tempPath() : runtime).filePath(QStringLiteral("skyhop.lock")));
    lock->setStaleLockTime(0);
    if (!lock->tryLock()) {
      fprintf(stderr, "Skyhop is already running\n");
      return 0;
    }
  }

  AppDelegate delegate;
  delegate.applicationDidFinishLaunching();
  const int rc = QApplication::exec();
  delegate.applicationWillTerminate();
  MainViewController::resetShared();
  return rc;
}

#include "main.moc"
