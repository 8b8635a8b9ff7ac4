/*
 * Keeps what an IP information service said about the user's own connection, and restores the last
 * answer from the user defaults. The shared instance loads the stored object when it is built;
 * fetchUserNetInfo asks the service and, on a usable answer, replaces and stores the object that
 * entry reads from.
 */
#include "KPVPNModule/KPNetworkInfo.h"

#include "KPVPNModule/KPVPNManager.h"

#include "platform/BuildSettings.h"
#include "platform/UserDefaults.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <memory>

Q_DECLARE_LOGGING_CATEGORY(lcCatalogue)

using namespace skyhop;

namespace {
constexpr char kUserNetinfoDicKey[] = "kUserNetinfoDicKey";

std::unique_ptr<KPNetworkInfo>& slot()
{
  static std::unique_ptr<KPNetworkInfo> s;
  return s;
}
} // namespace

KPNetworkInfo& KPNetworkInfo::shareInstance()
{
  if (!slot())
    slot().reset(new KPNetworkInfo());
  return *slot();
}

// References taken earlier dangle after this. The next shareInstance call builds an instance that
// may fetch again.
void KPNetworkInfo::resetShared() { slot().reset(); }

KPNetworkInfo::KPNetworkInfo()
{
  const QJsonValue stored = UserDefaults::standard().json(kUserNetinfoDicKey);
  if (stored.isObject())
    userNetInfo_ = stored.toObject();
}

KPNetworkInfo::~KPNetworkInfo() = default;

QString KPNetworkInfo::entry(const char* key) const
{
  const QJsonValue v = userNetInfo_.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull())
    return QStringLiteral("(unknown)");
  return v.isString() ? v.toString() : v.toVariant().toString();
}

void KPNetworkInfo::fetchUserNetInfo()
{
  if (fetched_)
    return;
  // Set before the request, so this instance does not repeat a failed one.
  fetched_ = true;
  const QUrl url(BuildSettings::instance().value(QStringLiteral("ip_info_endpoint")));
  if (!url.isValid() || url.isEmpty())
    return;
  if (!network_)
    network_ = std::make_unique<QNetworkAccessManager>();
  QNetworkRequest request(url);
  request.setTransferTimeout(15000);
  QNetworkReply* reply = network_->get(request);
  QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] {
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError)
      return;
    // Asked when the answer arrives, since the tunnel may have come up after the request went out.
    if ((vpnStatus_ ? vpnStatus_() : static_cast<int>(KPVPNManager::manager().detectVPNStatus())) == 3)
      return; // it would describe the VPN server
    // A body cut off at 64 KiB no longer parses, so the old entries stay.
    const QByteArray body = reply->read(64 * 1024);
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject())
      return;
    userNetInfo_ = doc.object();
    UserDefaults::standard().setJson(userNetInfo_, kUserNetinfoDicKey);
    UserDefaults::standard().synchronize();
  });
}
