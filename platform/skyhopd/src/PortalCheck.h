#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

// skyhopd's own look at the network, for a machine whose network manager does not check (or cannot,
// with the kill switch holding): one plain HTTP request to a URL whose answer is known (a 204 with
// no content). Its sockets carry a mark that the kill switch lets through to the network's resolver
// (a name in the URL is looked up there) and to port 80, for this request alone. Another answer
// means a captive portal took the request; none means no way out at all.
class PortalCheck {
public:
  enum class Result { Open, Portal, Offline };
  static QString resultName(Result result);

  // Runs the check on a worker thread; `done` is called once, on `context`'s thread (the main
  // thread), unless `context` is gone by then.
  static void run(const QUrl& url, const QString& resolver, quint32 mark, QObject* context, std::function<void(Result)> done);

  // The DNS pieces, apart for tests: a query for the IPv4 address of `name`, and the first address
  // of an answer to query `id` (none for anything malformed, truncated or another query's).
  static QByteArray addressQuery(quint16 id, const QString& name);
  static std::optional<QString> addressFromAnswer(const QByteArray& answer, quint16 id);
  // The status code of an HTTP response's first line; 0 when it is none.
  static int httpStatus(const QByteArray& response);
};
