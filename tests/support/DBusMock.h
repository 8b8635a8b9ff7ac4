#pragma once

#include "TestSupport.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QStringList>

namespace skyhop::test {

// A python3-dbusmock template served on one of the private buses (tests/support/with-private-buses):
// started in the constructor (it returns once the template's name is on the bus), stopped in the
// destructor. call() invokes a method of the mock and returns the reply.
class DBusMock {
public:
  DBusMock(const QString& templateName, const QString& busName, bool systemBus, const QString& parameters = {})
      : bus_(systemBus ? QDBusConnection::systemBus() : QDBusConnection::sessionBus()), name_(busName)
  {
    QStringList args{"-m", "dbusmock", "--template", templateName};
    if (systemBus)
      args << "--system";
    if (!parameters.isEmpty())
      args << "-p" << parameters;
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start("/usr/bin/python3", args);
    waitUntil([this] { return bus_.interface()->isServiceRegistered(name_).value(); });
  }
  ~DBusMock() { stop(); }
  void stop()
  {
    if (process_.state() == QProcess::NotRunning)
      return;
    process_.terminate();
    process_.waitForFinished(5000);
    waitUntil([this] { return !bus_.interface()->isServiceRegistered(name_).value(); });
  }
  bool running() const { return bus_.interface()->isServiceRegistered(name_).value(); }
  QDBusMessage call(const QString& path, const QString& interface, const QString& method, const QVariantList& args = {})
  {
    QDBusMessage m = QDBusMessage::createMethodCall(name_, path, interface, method);
    m.setArguments(args);
    return bus_.call(m, QDBus::Block, 5000);
  }
  // The arguments of each call of `method` the mock received at `path`, oldest first.
  QList<QVariantList> methodCalls(const QString& path, const QString& method)
  {
    const QDBusMessage reply = call(path, "org.freedesktop.DBus.Mock", "GetMethodCalls", {method});
    const QDBusArgument arg = reply.arguments().value(0).value<QDBusArgument>();
    QList<QVariantList> calls;
    arg.beginArray();
    while (!arg.atEnd()) {
      qulonglong when = 0;
      QVariantList args;
      arg.beginStructure();
      arg >> when >> args;
      arg.endStructure();
      calls << args;
    }
    arg.endArray();
    return calls;
  }

private:
  QDBusConnection bus_;
  QString name_;
  QProcess process_;
};

} // namespace skyhop::test
