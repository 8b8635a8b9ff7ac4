#include "platform/RouteChanges.h"

#include <QSocketNotifier>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace skyhop {

RouteChanges::RouteChanges(QObject* parent) : QObject(parent)
{
  fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd_ < 0)
    return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  auto* notifier = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
  QObject::connect(notifier, &QSocketNotifier::activated, this, [this] {
    char buffer[8192];
    while (recv(fd_, buffer, sizeof buffer, 0) > 0) {
    }
    if (std::exchange(posted_, true))
      return;
    QMetaObject::invokeMethod(this, [this] {
      posted_ = false;
      emit changed();
    }, Qt::QueuedConnection);
  });
}

RouteChanges::~RouteChanges()
{
  if (fd_ >= 0)
    close(fd_);
}

} // namespace skyhop
