#pragma once

#include <QDBusVariant>
#include <QObject>

// The desktop's settings portal, just its colour scheme (1 dark, 0 light), on a private test bus.
class FakePortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
  uint scheme = 1;

public slots:
  // The portal answers a variant inside a variant.
  QDBusVariant Read(const QString&, const QString&) { return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme))); }
};
