#pragma once

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QObject>

// Follows logind on the system bus: holds a delay inhibitor, so that before the machine sleeps the
// daemon can tell its tunnels (sleeping()) and let the suspend go on (release()), and says when it
// woke (woke()). Without logind nothing happens; when logind comes back the inhibitor is taken anew.
class SleepMonitor : public QObject {
  Q_OBJECT
public:
  explicit SleepMonitor(QDBusConnection bus, QObject* parent = nullptr);

  // Subscribes and takes the inhibitor; false when there is no system bus.
  bool start();
  // The daemon is ready for the suspend: the inhibitor goes until the machine is back.
  void release();

signals:
  void sleeping();
  void woke();

private slots:
  void onPrepareForSleep(bool start);

private:
  void takeInhibitor();
  QDBusConnection bus_;
  QDBusServiceWatcher watcher_;
  QDBusUnixFileDescriptor inhibitor_;
  bool asking_ = false;
};
