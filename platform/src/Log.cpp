#include "platform/Log.h"

#include <QJsonArray>

Q_LOGGING_CATEGORY(lcPlatform, "skyhop.platform")

namespace skyhop {

QString maskSecret(const QString& value)
{
  return value.isEmpty() ? QString() : QString::fromLatin1(kMaskedSecret);
}

namespace {
QJsonValue maskValue(const QJsonValue& v, const QStringList& keys);

QJsonArray maskArray(const QJsonArray& a, const QStringList& keys)
{
  QJsonArray out;
  for (const QJsonValue& e : a)
    out.append(maskValue(e, keys));
  return out;
}

QJsonValue maskValue(const QJsonValue& v, const QStringList& keys)
{
  if (v.isObject())
    return maskedJson(v.toObject(), keys);
  if (v.isArray())
    return maskArray(v.toArray(), keys);
  return v;
}
} // namespace

QJsonObject maskedJson(const QJsonObject& object, const QStringList& secretKeys)
{
  QJsonObject out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (secretKeys.contains(it.key(), Qt::CaseInsensitive))
      out.insert(it.key(), QString::fromLatin1(kMaskedSecret));
    else
      out.insert(it.key(), maskValue(it.value(), secretKeys));
  }
  return out;
}

const QStringList& defaultSecretKeys()
{
  static const QStringList keys{"password",  "psk",         "ikev1_psk", "obscureKey", "obscure-key",
                                "token",     "auth_token",  "secret",    "shareSecret", "sharedSecret",
                                "deviceId",  "device_id",   "X-Auth-Token", "X-Social-Token"};
  return keys;
}

} // namespace skyhop
