#include "platform/NetDevice.h"

// (glibc's net/ headers first: linux/if_arp.h would pull in linux/if.h, which conflicts with them)
#include <net/if.h>
#include <net/if_arp.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace skyhop {

bool isTunDevice(const QString& name)
{
  const QByteArray n = name.toLocal8Bit();
  if (n.isEmpty() || n.size() >= IFNAMSIZ || n.contains('/'))
    return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, n.constData(), static_cast<size_t>(n.size()));
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifr.ifr_data = reinterpret_cast<char*>(&info);
  bool tun = ::ioctl(fd, SIOCETHTOOL, &ifr) == 0 && std::strncmp(info.driver, "tun", sizeof info.driver) == 0;
  // The tun driver serves TAP devices too: those have an Ethernet address, TUN devices none.
  if (tun) {
    ifreq hw{};
    std::memcpy(hw.ifr_name, n.constData(), static_cast<size_t>(n.size()));
    tun = ::ioctl(fd, SIOCGIFHWADDR, &hw) == 0 && hw.ifr_hwaddr.sa_family == ARPHRD_NONE;
  }
  ::close(fd);
  return tun;
}

} // namespace skyhop
