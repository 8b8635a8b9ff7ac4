/*
 * Fetches an account picture over the network and cuts it to a circle for display. A failed load
 * yields a null pixmap, which round() accepts and replaces with the default picture, so a caller
 * can pass the result straight on.
 */
#include "widgets/Avatar.h"

#include "KPNetworkModule/KPNetworkManager.h"

#include <QIcon>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSslConfiguration>

namespace panel::avatar {

namespace {
constexpr qint64 kMaxAvatarBytes = 2 * 1024 * 1024;
}

void load(QNetworkAccessManager*& network, QObject* owner, const QString& url, std::function<void(const QPixmap&)> done)
{
  const QUrl address(url);
  if (address.scheme() != QLatin1String("https")) {
    // Here `done` runs before load() returns; for an https address it runs later, from the event
    // loop.
    done({});
    return;
  }
  if (!network)
    network = new QNetworkAccessManager(owner);
  QNetworkRequest request(address);
  request.setTransferTimeout(15000);
  request.setSslConfiguration(KPNetworkManager::tlsTrustingCaSetting(QStringLiteral("identity_provider_ca")));
  QNetworkReply* reply = network->get(request);
  // Counts what has arrived rather than trusting an announced length. Aborting ends the reply with
  // an error, so `done` still runs, with a null pixmap.
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
    if (received > kMaxAvatarBytes)
      reply->abort();
  });
  // With `owner` as the context, `done` is not called once `owner` is destroyed.
  QObject::connect(reply, &QNetworkReply::finished, owner, [reply, done] {
    reply->deleteLater();
    QPixmap image;
    if (reply->error() == QNetworkReply::NoError)
      image.loadFromData(reply->read(kMaxAvatarBytes));
    done(image);
  });
}

QPixmap round(const QPixmap& image, int size, qreal devicePixelRatio)
{
  // Drawn at twice the size or more: a size of 40 at ratio 1 gives 80 by 80 pixels, while the
  // painter still works in 40 points.
  const qreal dpr = std::max<qreal>(2.0, devicePixelRatio);
  QPixmap out(QSize(size, size) * dpr);
  out.setDevicePixelRatio(dpr);
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath circle;
  circle.addEllipse(QRectF(0, 0, size, size));
  p.setClipPath(circle);
  if (image.isNull())
    p.drawPixmap(0, 0, QIcon(QStringLiteral(":/SkyhopPanel/default_icon.svg")).pixmap(QSize(size, size), dpr));
  else
    p.drawPixmap(QRect(0, 0, size, size), image);
  return out;
}

} // namespace panel::avatar
