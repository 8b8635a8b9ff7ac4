#include "PortalCheck.h"

#include "vpnservice/VPNTypes.h"

#include <QHostAddress>
#include <QPointer>
#include <QRandomGenerator>
#include <QThreadPool>

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kTimeoutMs = 3000;

// A socket of the check: marked (so the kill switch knows it), with a deadline for every wait.
class Socket {
public:
  Socket(int type, quint32 mark) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
  {
    if (fd_ >= 0 && mark && ::setsockopt(fd_, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket()
  {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool wait(short events) const
  {
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, kTimeoutMs) == 1 && (p.revents & events);
  }
  bool connectTo(const QString& address, quint16 port) const
  {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.toLatin1().constData(), &to.sin_addr) != 1)
      return false;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
      return true;
    if (errno != EINPROGRESS || !wait(POLLOUT))
      return false;
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }

private:
  int fd_;
};

std::optional<QString> lookUp(const QString& name, const QString& resolver, quint32 mark)
{
  Socket s(SOCK_DGRAM, mark);
  const quint16 id = static_cast<quint16>(QRandomGenerator::system()->generate());
  const QByteArray query = PortalCheck::addressQuery(id, name);
  if (!s.ok() || query.isEmpty() || !s.connectTo(resolver, 53) || ::send(s.fd(), query.constData(), size_t(query.size()), 0) != query.size())
    return std::nullopt;
  QByteArray answer(1500, '\0');
  if (!s.wait(POLLIN))
    return std::nullopt;
  const ssize_t n = ::recv(s.fd(), answer.data(), size_t(answer.size()), 0);
  if (n <= 0)
    return std::nullopt;
  answer.truncate(n);
  return PortalCheck::addressFromAnswer(answer, id);
}

PortalCheck::Result check(const QUrl& url, const QString& resolver, quint32 mark)
{
  const QString host = url.host();
  std::optional<QString> address = vpn::isValidIPv4(host) ? std::optional<QString>(host) : std::nullopt;
  if (!address && vpn::isValidIPv4(resolver))
    address = lookUp(host, resolver, mark);
  if (!address)
    return PortalCheck::Result::Offline;
  Socket s(SOCK_STREAM, mark);
  if (!s.ok() || !s.connectTo(*address, static_cast<quint16>(url.port(80))))
    return PortalCheck::Result::Offline;
  const QByteArray path = url.path(QUrl::FullyEncoded).isEmpty() ? QByteArray("/") : url.path(QUrl::FullyEncoded).toLatin1();
  const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: " + url.host(QUrl::FullyEncoded).toLatin1() +
                             "\r\nUser-Agent: skyhopd\r\nConnection: close\r\n\r\n";
  if (::send(s.fd(), request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
    return PortalCheck::Result::Offline;
  // The status line is enough.
  QByteArray response;
  while (!response.contains("\r\n") && response.size() < 4096 && s.wait(POLLIN)) {
    char buffer[1024];
    const ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    response.append(buffer, n);
  }
  const int status = PortalCheck::httpStatus(response);
  if (status == 0)
    return PortalCheck::Result::Offline;
  return status == 204 ? PortalCheck::Result::Open : PortalCheck::Result::Portal;
}

} // namespace

QString PortalCheck::resultName(Result result)
{
  switch (result) {
  case Result::Open:
    return QStringLiteral("open");
  case Result::Portal:
    return QStringLiteral("portal");
  case Result::Offline:
    break;
  }
  return QStringLiteral("offline");
}

void PortalCheck::run(const QUrl& url, const QString& resolver, quint32 mark, QObject* context, std::function<void(Result)> done)
{
  QThreadPool::globalInstance()->start([url, resolver, mark, context = QPointer<QObject>(context), done = std::move(done)]() mutable {
    const Result result = check(url, resolver, mark);
    if (context)
      QMetaObject::invokeMethod(context, [context, done = std::move(done), result] {
        if (context)
          done(result);
      }, Qt::QueuedConnection);
  });
}

QByteArray PortalCheck::addressQuery(quint16 id, const QString& name)
{
  QByteArray q;
  q.append(char(id >> 8)).append(char(id & 0xff));
  q.append("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10); // recursion desired, one question
  const QByteArray ascii = name.toLatin1();
  if (ascii.isEmpty() || ascii.size() > 253)
    return {};
  for (const QByteArray& label : ascii.split('.')) {
    if (label.isEmpty() || label.size() > 63)
      return {};
    q.append(char(label.size())).append(label);
  }
  q.append("\x00\x00\x01\x00\x01", 5); // the root; type A, class IN
  return q;
}

std::optional<QString> PortalCheck::addressFromAnswer(const QByteArray& a, quint16 id)
{
  // The resolver library's parser: every section must be whole, names compressed or not.
  ns_msg message;
  if (::ns_initparse(reinterpret_cast<const unsigned char*>(a.constData()), static_cast<int>(a.size()), &message) != 0 ||
      ns_msg_id(message) != id || !::ns_msg_getflag(message, ns_f_qr) || ::ns_msg_getflag(message, ns_f_rcode) != ns_r_noerror)
    return std::nullopt; // not an answer to this query, or an error
  for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
    ns_rr record;
    if (::ns_parserr(&message, ns_s_an, i, &record) != 0)
      return std::nullopt;
    if (ns_rr_type(record) == ns_t_a && ns_rr_class(record) == ns_c_in && ns_rr_rdlen(record) == 4) {
      const unsigned char* d = ns_rr_rdata(record);
      return QHostAddress(quint32(d[0]) << 24 | quint32(d[1]) << 16 | quint32(d[2]) << 8 | d[3]).toString();
    }
  }
  return std::nullopt;
}

int PortalCheck::httpStatus(const QByteArray& response)
{
  // "HTTP/1.1 204 No Content"
  const qsizetype end = response.indexOf("\r\n");
  const QList<QByteArray> fields = response.left(end < 0 ? response.size() : end).split(' ');
  if (fields.size() < 2 || !fields[0].startsWith("HTTP/1.") || fields[1].size() != 3)
    return 0;
  bool ok = false;
  const int status = fields[1].toInt(&ok);
  return ok && status >= 100 && status <= 599 ? status : 0;
}
