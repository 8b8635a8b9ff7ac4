#pragma once

#include <QPixmap>
#include <QString>
#include <functional>

class QNetworkAccessManager;
class QObject;

// The signed-in account's picture, shared by the side menu and the account screen.
namespace panel::avatar {

// Downloads the picture at `url` (https only, at most 2 MiB) with `network` (made on first use, a child
// of `owner`); `done` gets the image, or a null pixmap when none was obtained. Besides the system's
// trust store, "identity_provider_ca" is trusted: the pictures come from the identity providers.
void load(QNetworkAccessManager*& network, QObject* owner, const QString& url, std::function<void(const QPixmap&)> done);
// The picture cut to a circle of `size` points (the default picture when `image` is null).
QPixmap round(const QPixmap& image, int size, qreal devicePixelRatio);

} // namespace panel::avatar
