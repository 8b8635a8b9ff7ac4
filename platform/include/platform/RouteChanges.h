#pragma once

#include <QObject>

namespace skyhop {

// Tells when the machine's IPv4 routes, addresses or links changed (rtnetlink), at most once per
// turn of the event loop.
class RouteChanges : public QObject {
  Q_OBJECT
public:
  explicit RouteChanges(QObject* parent = nullptr);
  ~RouteChanges() override;

signals:
  void changed();

private:
  int fd_ = -1;
  bool posted_ = false;
};

} // namespace skyhop
