#include "KPVPNModule/KPCaptivePortal.h"

#include "platform/BuildSettings.h"
#include "platform/NotificationCenter.h"
#include "vpnservice/SplitLaunch.h"
#include "vpnservice/VPNService.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QLoggingCategory>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcPortal, "skyhop.portal")

using skyhop::BuildSettings;
using skyhop::NotificationCenter;
using skyhop::Seconds;

namespace {

constexpr char kService[] = "org.freedesktop.NetworkManager";
constexpr char kPath[] = "/org/freedesktop/NetworkManager";
constexpr uint kConnectivityPortal = 2;
constexpr uint kConnectivityFull = 4;
// How often the network is looked at again while a portal is there, and while the user signs in.
constexpr double kRecheckSeconds = 5;
constexpr double kSigningInRecheckSeconds = 2;
// A page the portal takes over: the check's own, else a plain-HTTP page that exists everywhere.
constexpr char kFallbackPage[] = "http://example.com/";

std::unique_ptr<KPCaptivePortal>& slot()
{
  static std::unique_ptr<KPCaptivePortal> s;
  return s;
}

// The sign-in window's own view of name lookups: the network's resolvers in a resolv.conf of its own
// and plain DNS for host names (a local resolver such as systemd-resolved asks its servers from its
// own process, which the kill switch holds). Prepared in the parent; the child only makes
// async-signal-safe calls. Without user namespaces the window keeps the machine's view.
struct PrivateDns {
  QByteArray resolvConf, nsswitch; // the prepared files
  QByteArray uidMap, gidMap;
  bool wanted = false;

  // Writes the window's resolv.conf (the resolvers) and nsswitch.conf (this machine's, with plain DNS
  // for host names) into `dir`; none wanted without resolvers or when they cannot be written.
  static PrivateDns prepare(const QStringList& resolvers, const QTemporaryDir& dir)
  {
    PrivateDns dns;
    if (resolvers.isEmpty())
      return dns;
    QByteArray conf;
    for (const QString& r : resolvers)
      conf += "nameserver " + r.toLatin1() + '\n';
    QByteArray nsswitch = "hosts: files dns\n";
    QFile system(QStringLiteral("/etc/nsswitch.conf"));
    if (system.open(QIODevice::ReadOnly))
      for (const QByteArray& line : system.readAll().split('\n'))
        if (!line.trimmed().startsWith("hosts:") && !line.isEmpty())
          nsswitch += line + '\n';
    QFile a(dir.filePath(QStringLiteral("resolv.conf"))), b(dir.filePath(QStringLiteral("nsswitch.conf")));
    if (!a.open(QIODevice::WriteOnly) || a.write(conf) != conf.size() || !b.open(QIODevice::WriteOnly) || b.write(nsswitch) != nsswitch.size())
      return dns;
    dns.resolvConf = QFile::encodeName(a.fileName());
    dns.nsswitch = QFile::encodeName(b.fileName());
    dns.uidMap = QByteArray::number(::getuid()) + ' ' + QByteArray::number(::getuid()) + " 1";
    dns.gidMap = QByteArray::number(::getgid()) + ' ' + QByteArray::number(::getgid()) + " 1";
    dns.wanted = true;
    return dns;
  }

  void enter() const noexcept
  {
    if (!wanted || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return;
    write("/proc/self/setgroups", "deny");
    write("/proc/self/uid_map", uidMap.constData());
    write("/proc/self/gid_map", gidMap.constData());
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return;
    ::mount(resolvConf.constData(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
    ::mount(nsswitch.constData(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr);
  }
  static void write(const char* path, const char* text) noexcept
  {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
      return;
    [[maybe_unused]] const ssize_t n = ::write(fd, text, ::strlen(text));
    ::close(fd);
  }
};

} // namespace

KPCaptivePortal& KPCaptivePortal::shared()
{
  if (!slot())
    slot().reset(new KPCaptivePortal);
  return *slot();
}

void KPCaptivePortal::resetShared() { slot().reset(); }

KPCaptivePortal::KPCaptivePortal()
{
  qRegisterMetaType<QDBusVariant>();
  NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(vpn::kPortalDidChangeNotification), this,
                                                  [this](const skyhop::Notification& n) {
                                                    const QVariantMap m = n.object.toMap();
                                                    if (!m.value(QStringLiteral("active")).toBool())
                                                      signInFinished(m.value(QStringLiteral("reason")).toString());
                                                  });
}

KPCaptivePortal::~KPCaptivePortal()
{
  NotificationCenter::defaultCenter().removeObserver(this);
  if (browser_) {
    browser_->disconnect(this);
    browser_->kill();
    browser_->waitForFinished(1000);
  }
}

void KPCaptivePortal::start()
{
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected())
    return;
  bus.connect(QString::fromLatin1(kService), QString::fromLatin1(kPath), QStringLiteral("org.freedesktop.DBus.Properties"),
              QStringLiteral("PropertiesChanged"), this, SLOT(onManagerProperties(QDBusMessage)));
  QDBusMessage get = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                    QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << QString::fromLatin1(kService) << QStringLiteral("Connectivity");
  auto* w = new QDBusPendingCallWatcher(bus.asyncCall(get, 5000), this);
  QObject::connect(w, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    const QDBusPendingReply<QDBusVariant> reply = *call;
    if (!reply.isError())
      connectivity(reply.value().variant().toUInt());
  });
}

void KPCaptivePortal::onManagerProperties(const QDBusMessage& message)
{
  const QList<QVariant> args = message.arguments();
  if (args.size() < 2 || args.at(0).toString() != QLatin1String(kService))
    return;
  const QVariantMap changed = qdbus_cast<QVariantMap>(args.at(1));
  if (changed.contains(QStringLiteral("Connectivity")))
    connectivity(changed.value(QStringLiteral("Connectivity")).toUInt());
}

void KPCaptivePortal::connectivity(uint value)
{
  qCInfo(lcPortal) << "NetworkManager's connectivity:" << value;
  if (value == kConnectivityPortal && state_ != State::SigningIn)
    setState(State::Portal);
  else if (value == kConnectivityFull && (state_ == State::Portal || state_ == State::SigningIn))
    checked(QStringLiteral("open"));
}

void KPCaptivePortal::setState(State state)
{
  if (state_ == state)
    return;
  state_ = state;
  qCInfo(lcPortal) << "portal state:" << static_cast<int>(state);
  if (state == State::Portal || state == State::SigningIn)
    recheck_.every(Seconds(state == State::SigningIn ? kSigningInRecheckSeconds : kRecheckSeconds), [this] { check(); });
  else
    recheck_.cancel();
  emit stateChanged(state);
}

void KPCaptivePortal::check()
{
  if (std::exchange(checking_, true))
    return;
  QPointer<KPCaptivePortal> self(this);
  vpn::VPNService::shared().checkPortal([self](const QString& result, const std::optional<KPError>& error) {
    if (!self)
      return;
    self->checking_ = false;
    if (!error)
      self->checked(result);
  });
}

void KPCaptivePortal::checked(const QString& result)
{
  qCInfo(lcPortal).noquote() << "the network:" << result;
  if (result == QLatin1String("portal")) {
    if (state_ != State::SigningIn)
      setState(State::Portal);
  } else if (result == QLatin1String("open")) {
    const bool wasPortal = state_ == State::Portal || state_ == State::SigningIn;
    if (state_ == State::SigningIn)
      endSignIn();
    setState(State::Open);
    if (wasPortal)
      emit networkOpened();
  }
}

void KPCaptivePortal::signIn(std::function<void(const QString&)> done)
{
  if (!done)
    done = [](const QString&) {};
  if (state_ == State::SigningIn && browser_)
    return done({});
  QPointer<KPCaptivePortal> self(this);
  vpn::VPNService::shared().beginPortalSignIn(
      [self, done = std::move(done)](const QStringList& resolvers, double, const std::optional<KPError>& error) mutable {
        if (!self)
          return;
        if (error) {
          qCInfo(lcPortal).noquote() << "cannot sign in:" << error->description;
          return done(error->description);
        }
        self->launch(resolvers, std::move(done));
      });
}

QStringList KPCaptivePortal::browserCommand(const QString& setting, const QString& page, const QString& profile,
                                            const std::function<QString(const QString&)>& find)
{
  QStringList command;
  if (!setting.trimmed().isEmpty()) {
    // Split like a shell would, without one: %u and %p are whole values, never parsed again.
    command = QProcess::splitCommand(setting);
  } else {
    const QStringList firefox{"--new-instance", "--profile", "%p", "--private-window", "%u"};
    const QStringList chromium{"--user-data-dir=%p", "--incognito", "--no-first-run", "--no-default-browser-check", "%u"};
    for (const auto& [name, args] : {std::pair{"firefox", firefox}, std::pair{"firefox-esr", firefox}, std::pair{"chromium", chromium},
                                     std::pair{"chromium-browser", chromium}, std::pair{"google-chrome", chromium}}) {
      const QString path = find(QString::fromLatin1(name));
      if (!path.isEmpty()) {
        command = QStringList{path} + args;
        break;
      }
    }
  }
  for (QString& arg : command)
    arg.replace(QLatin1String("%p"), profile).replace(QLatin1String("%u"), page);
  return command;
}

void KPCaptivePortal::launch(const QStringList& resolvers, std::function<void(const QString&)> done)
{
  const QString check = BuildSettings::instance().value(QStringLiteral("portal_check_url"));
  const QString page = check.startsWith(QLatin1String("http://")) ? check : QString::fromLatin1(kFallbackPage);
  const QString base = qEnvironmentVariable("XDG_RUNTIME_DIR", QDir::tempPath());
  profile_ = std::make_unique<QTemporaryDir>(base + QStringLiteral("/skyhop-sign-in-XXXXXX"));
  // The browser's profile, empty, beside what the window's view of DNS needs.
  const QString browserProfile = profile_->filePath(QStringLiteral("profile"));
  const QStringList command = profile_->isValid() && QDir().mkdir(browserProfile)
                                  ? browserCommand(BuildSettings::instance().value(QStringLiteral("portal_browser")), page, browserProfile,
                                                   [](const QString& name) { return QStandardPaths::findExecutable(name); })
                                  : QStringList{};
  if (command.isEmpty()) {
    endSignIn();
    return done(QString::fromLatin1(kNoBrowser));
  }
  // The window's name lookups go to the network's resolvers alone.
  const auto dns = std::make_shared<PrivateDns>(PrivateDns::prepare(resolvers, *profile_));
  auto join = std::make_shared<vpn::SplitLaunch>(vpn::SplitLaunch::forPortal(BuildSettings::instance().value(QStringLiteral("daemon_socket"))));
  browser_ = std::make_unique<QProcess>();
  browser_->setProgram(command.first());
  browser_->setArguments(command.mid(1));
  browser_->setProcessChannelMode(QProcess::ForwardedChannels);
  browser_->setChildProcessModifier([join, dns] {
    vpn::SplitLaunch::childSetup(join.get()); // into the sign-in's group first, as this user
    dns->enter();
  });
  QObject::connect(browser_.get(), &QProcess::finished, this, [this] {
    qCInfo(lcPortal) << "the sign-in window was closed";
    endSignIn();
  });
  QObject::connect(browser_.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart)
      endSignIn();
  });
  browser_->start();
  qCInfo(lcPortal).noquote() << "sign-in window:" << QFileInfo(command.first()).fileName() << "with a private profile";
  setState(State::SigningIn);
  done({});
}

void KPCaptivePortal::endSignIn()
{
  vpn::VPNService::shared().endPortalSignIn([](const std::optional<KPError>&) {});
}

void KPCaptivePortal::signInFinished(const QString& reason)
{
  qCInfo(lcPortal).noquote() << "the sign-in ended:" << reason;
  if (browser_) {
    browser_->disconnect(this);
    if (browser_->state() != QProcess::NotRunning)
      browser_->kill(); // skyhopd ended its group already; this is the process we started
    browser_.release()->deleteLater();
  }
  profile_.reset(); // the profile goes with the window
  const bool tunnelUp = reason == QLatin1String("the tunnel is up");
  if (state_ == State::SigningIn)
    setState(tunnelUp ? State::Open : State::Portal);
  emit signInEnded(reason);
  if (state_ == State::Portal)
    check();
}
