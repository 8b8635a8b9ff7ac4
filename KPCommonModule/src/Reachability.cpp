/*
 * Answers whether the machine has a network and reports when that changes. The flags come from
 * Qt's network information, or from the kernel's route table when Qt has no verdict; they describe
 * the whole system, so the host name does not affect them. startNotifier() funnels Qt's signal and
 * netlink messages into changed(), and KPNetworkStatusMonitor turns that into a status code. One
 * event may raise changed() several times; update() absorbs the repeats.
 */
#include "KPCommonModule/Reachability.h"
#include "KPCommonModule/KPNetworkStatusMonitor.h"

#include "platform/NotificationCenter.h"

#include <QFile>
#include <QLoggingCategory>
#include <QNetworkInformation>
#include <QSocketNotifier>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcReach, "skyhop.reachability")

namespace {

// Qt's network information when a backend is available (NetworkManager), loaded once.
QNetworkInformation* networkInformation()
{
  // The load runs on the first call only; a failure is remembered as null, so callers must check.
  static QNetworkInformation* info = [] {
    return QNetworkInformation::loadDefaultBackend() ? QNetworkInformation::instance() : nullptr;
  }();
  return info;
}

// A default route through an interface that is up (from /proc/net/route: the kernel's table).
bool hasDefaultRoute()
{
  QFile f(QStringLiteral("/proc/net/route"));
  if (!f.open(QIODevice::ReadOnly))
    return false;
  f.readLine(); // header
  while (!f.atEnd()) {
    // simplified() folds tabs and padding into single spaces so that split() gives fixed columns:
    // 0 interface, 1 destination, 3 flags, 7 mask.
    const QList<QByteArray> cols = f.readLine().simplified().split(' ');
    if (cols.size() < 8)
      continue;
    // The mask must be zero too: a route with a one-bit mask can also have destination 00000000,
    // yet it covers only half the address space.
    const bool isDefault = cols[1] == "00000000" && cols[7] == "00000000";
    // The flags column is hexadecimal with bit 0 meaning up: "0003" passes, "0002" does not.
    const bool up = cols[3].toUInt(nullptr, 16) & 0x1;
    if (isDefault && up && cols[0] != "lo")
      return true;
  }
  return false;
}

} // namespace

std::unique_ptr<Reachability> Reachability::reachabilityWithHostName(const QString& host)
{
  if (host.isEmpty())
    return nullptr;
  return std::unique_ptr<Reachability>(new Reachability(host));
}

std::unique_ptr<Reachability> Reachability::reachabilityForInternetConnection()
{
  return std::unique_ptr<Reachability>(new Reachability(QStringLiteral("0.0.0.0")));
}

std::uint32_t Reachability::systemFlags()
{
  if (QNetworkInformation* info = networkInformation()) {
    switch (info->reachability()) {
    case QNetworkInformation::Reachability::Online:
    case QNetworkInformation::Reachability::Site:
      return Reachable;
    case QNetworkInformation::Reachability::Local:
    case QNetworkInformation::Reachability::Disconnected:
      return 0;
    case QNetworkInformation::Reachability::Unknown:
      break;
    }
  }
  return hasDefaultRoute() ? static_cast<std::uint32_t>(Reachable) : 0u;
}

std::uint32_t Reachability::flags() const { return systemFlags(); }

Reachability::Status Reachability::networkStatusForFlags(std::uint32_t f)
{
  if (!(f & Reachable))
    return NotReachable;
  Status result = NotReachable;
  if (!(f & ConnectionRequired))
    result = ReachableViaWiFi;
  // A connection still to be made counts when it comes up by itself: Reachable with
  // ConnectionRequired and ConnectionOnDemand gives ReachableViaWiFi, but adding
  // InterventionRequired gives NotReachable.
  if ((f & (ConnectionOnDemand | ConnectionOnTraffic)) && !(f & InterventionRequired))
    result = ReachableViaWiFi;
  return result;
}

bool Reachability::startNotifier()
{
  if (notifier_)
    return true;
  if (QNetworkInformation* info = networkInformation())
    connect(info, &QNetworkInformation::reachabilityChanged, this, &Reachability::changed);
  // The kernel announces link, address and route changes on these groups.
  netlinkFd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  // Without the socket, Qt's signal can still drive changed(); starting fails only when both are
  // missing.
  if (netlinkFd_ < 0)
    return networkInformation() != nullptr;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  // Binding with this mask joins the groups; without it the socket would receive none of their
  // messages.
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (bind(netlinkFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(netlinkFd_);
    netlinkFd_ = -1;
    return networkInformation() != nullptr;
  }
  auto* n = new QSocketNotifier(netlinkFd_, QSocketNotifier::Read, this);
  connect(n, &QSocketNotifier::activated, this, [this] {
    char buf[8192];
    // Empties the queue, since unread data would fire the notifier again. The contents are dropped
    // because flags() re-reads the state; on the non-blocking socket recv() returns -1 once
    // nothing is left.
    while (recv(netlinkFd_, buf, sizeof buf, 0) > 0) {
    }
    emit changed();
  });
  notifier_ = n;
  connect(this, &Reachability::changed, this, [this] {
    skyhop::NotificationCenter::defaultCenter().post(QStringLiteral("kNetworkReachabilityChangedNotification"),
                                                     QVariant::fromValue(static_cast<void*>(this)));
  });
  return true;
}

void Reachability::stopNotifier()
{
  // The notifier goes before the descriptor it watches is closed.
  delete notifier_;
  notifier_ = nullptr;
  if (netlinkFd_ >= 0)
    ::close(netlinkFd_);
  netlinkFd_ = -1;
  // Removes every receiver of changed(), including the one monitorHost() connected, so a later
  // start needs its receivers connected again.
  disconnect(this, &Reachability::changed, nullptr, nullptr);
}

// --- KPNetworkStatusMonitor

namespace {
// Gives a fixed-width text with a dash for each clear bit: Reachable alone reads "R -------".
QString flagsText(std::uint32_t f)
{
  const auto c = [f](std::uint32_t bit, char letter) { return (f & bit) ? letter : '-'; };
  return QStringLiteral("%1 %2%3%4%5%6%7%8")
      .arg(c(Reachability::Reachable, 'R'))
      .arg(c(Reachability::TransientConnection, 't'))
      .arg(c(Reachability::ConnectionRequired, 'c'))
      .arg(c(Reachability::ConnectionOnTraffic, 'C'))
      .arg(c(Reachability::InterventionRequired, 'i'))
      .arg(c(Reachability::ConnectionOnDemand, 'D'))
      .arg(c(Reachability::IsLocalAddress, 'l'))
      .arg(c(Reachability::IsDirect, 'd'));
}
} // namespace

KPNetworkStatusMonitor::KPNetworkStatusMonitor(std::unique_ptr<Reachability> target, QString type, Delegate delegate)
    : monitor_(std::move(target)), delegate_(std::move(delegate)), type_(std::move(type))
{
}

KPNetworkStatusMonitor::~KPNetworkStatusMonitor()
{
  delegate_ = nullptr;
  close();
}

std::unique_ptr<KPNetworkStatusMonitor> KPNetworkStatusMonitor::monitorHost(const QString& host, Delegate delegate)
{
  auto target = Reachability::reachabilityWithHostName(host);
  if (!target)
    return nullptr;
  std::unique_ptr<KPNetworkStatusMonitor> m(
      new KPNetworkStatusMonitor(std::move(target), QStringLiteral("MonitorHostName: %1").arg(host), std::move(delegate)));
  if (!m->monitor_->startNotifier())
    return nullptr;
  // The Reachability is the context object and the monitor owns it, so the connection ends before
  // raw can dangle.
  QObject::connect(m->monitor_.get(), &Reachability::changed, m->monitor_.get(), [raw = m.get()] {
    raw->update(raw->monitor_->flags());
  });
  const std::uint32_t f = m->monitor_->flags();
  qCInfo(lcReach).noquote() << QStringLiteral("Network status flags: %1").arg(flagsText(f));
  // Stored directly rather than through update(), so the delegate is not called for the starting
  // status.
  m->status_ = statusForFlags(f);
  qCInfo(lcReach).noquote() << QStringLiteral("Network status of %1 is %2\n")
                                   .arg(reinterpret_cast<quintptr>(m.get()), 0, 16)
                                   .arg(networkStatusToString(m->status_));
  return m;
}

std::unique_ptr<KPNetworkStatusMonitor> KPNetworkStatusMonitor::monitorLocalInternetWithDelegate(Delegate delegate)
{
  auto m = monitorHost(QStringLiteral("0.0.0.0"), std::move(delegate));
  if (m)
    m->type_ = QStringLiteral("MonitorLocalInternet");
  return m;
}

int KPNetworkStatusMonitor::statusForFlags(std::uint32_t f)
{
  if (!(f & Reachability::Reachable))
    return 0;
  // Both bits are needed to mean no network. ConnectionRequired alone still gives 2, whereas
  // networkStatusForFlags() gives NotReachable for it.
  if ((f & Reachability::ConnectionRequired) && (f & Reachability::InterventionRequired))
    return 0;
  return 2;
}

QString KPNetworkStatusMonitor::networkStatusToString(int status)
{
  switch (status) {
  case 0:
    return QStringLiteral("no_network");
  case 2:
    return QStringLiteral("wifi");
  default:
    return QStringLiteral("cellular");
  }
}

void KPNetworkStatusMonitor::update(std::uint32_t flags)
{
  const int next = statusForFlags(flags);
  if (next == status_)
    return;
  qCInfo(lcReach).noquote() << QStringLiteral("Network status of %1 is changed from %2 to %3\n")
                                   .arg(reinterpret_cast<quintptr>(this), 0, 16)
                                   .arg(networkStatusToString(status_), networkStatusToString(next));
  // Runs before status_ is replaced, so the monitor still holds the old status during the
  // callback.
  if (delegate_)
    delegate_(*this, status_, next);
  status_ = next;
}

void KPNetworkStatusMonitor::close()
{
  if (monitor_)
    monitor_->stopNotifier();
  monitor_.reset();
}
