/*
 * Points NetworkStatistic at a folder of made-up interfaces, so a test decides which exist and
 * what their byte counters read. The root is one setting for the whole process, so only one
 * instance should live at a time.
 */
#pragma once

#include "KPCommonModule/NetworkStatistic.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>

namespace skyhop::test {

// A stand-in /sys/class/net with interfaces whose counters the test sets.
class FakeSysfs {
public:
  FakeSysfs() : root_(test::testHome() + "/sysfs-net")
  {
    QDir(root_).removeRecursively();
    NetworkStatistic::setSysfsRoot(root_);
  }
  ~FakeSysfs() { NetworkStatistic::setSysfsRoot("/sys/class/net"); }
  void set(const QString& name, quint64 rx, quint64 tx, const char* kind = "device")
  {
    const QString dir = root_ + "/" + name;
    QDir().mkpath(dir + "/statistics");
    write(dir + "/statistics/rx_bytes", rx);
    write(dir + "/statistics/tx_bytes", tx);
    // The marker entry tells the kinds apart; any other kind gets counters only. A later call does
    // not remove an earlier marker.
    if (QByteArray(kind) == "device")
      QDir().mkpath(dir + "/device");
    if (QByteArray(kind) == "tun")
      write(dir + "/tun_flags", 4097);
  }
  void remove(const QString& name) { QDir(root_ + "/" + name).removeRecursively(); }

private:
  static void write(const QString& path, quint64 v)
  {
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(QByteArray::number(v));
  }
  QString root_;
};

} // namespace skyhop::test
