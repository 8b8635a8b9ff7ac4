#pragma once

#include <QString>

namespace skyhop {

// Whether NAME is a TUN device (the kernel's tun driver in its IP mode, not TAP) in this process's
// network namespace. Asks the device itself (ethtool's driver info and its hardware type), not
// /sys/class/net, which in a container may show another namespace's devices.
bool isTunDevice(const QString& name);

} // namespace skyhop
