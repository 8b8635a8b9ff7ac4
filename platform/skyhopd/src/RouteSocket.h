#pragma once

#include <netlink/netlink.h>

#include <memory>

// A connected rtnetlink socket of libnl, freed with its owner; empty when netlink is not available.
using RouteSocket = std::unique_ptr<nl_sock, decltype(&nl_socket_free)>;

inline RouteSocket openRouteSocket()
{
  RouteSocket s(nl_socket_alloc(), &nl_socket_free);
  if (s && nl_connect(s.get(), NETLINK_ROUTE) != 0)
    s.reset();
  return s;
}
