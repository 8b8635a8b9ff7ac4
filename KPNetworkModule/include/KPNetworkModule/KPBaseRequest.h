#pragma once

#include "platform/KPError.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <variant>

// One call to the service API (and its one possible resend): the parameters travel as compact
// JSON, signed with an MD5 digest header and, with a body key, AES-encrypted and Base64-encoded;
// the answer must carry a matching digest. Production nodes must present a chain anchored at the
// pinned certificate (which must appear in it byte for byte); "sandbox" nodes are checked against
// the system's trust store with their host name. A transport failure moves the node to the back of
// the node list and, when asked, is sent once more to the next node. Callbacks run once, on the
// main thread. Make requests with KPNetworkManager::newBaseRequest().
class KPBaseRequest : public std::enable_shared_from_this<KPBaseRequest> {
public:
  using Success = std::function<void(const QJsonValue& response)>;
  using Failure = std::function<void(const KPError& error)>;

  static inline const QString kHeaderTimeoutKey = QStringLiteral("kHeaderTimeoutKey");

  // Brings the key to exactly 16 characters (cut, or padded with "0"); a null key means no key.
  void setAESKey(const QString& key);
  QString aesKey() const { return aesKey_; }
  // A text, or a number written in decimal; empty or other values are ignored.
  void setHeader(const QVariant& value, const QString& key);

  void POSTWithAPIName(const QString& apiName, const QJsonObject& parameters, bool needResend, Success success,
                       Failure failure);
  void GETWithAPIName(const QString& apiName, const QJsonObject& parameters, bool needResend, Success success,
                      Failure failure);

  // The checks of an answer's digest and body, in order, with their messages.
  static std::variant<QJsonValue, KPError> verifyResponse(const QByteArray& digestHeader, bool hasDigest,
                                                          const QByteArray& body, const QString& aesKey);
  QString md5() const { return md5_; }

private:
  void send(const QString& apiName, const QJsonObject& parameters, bool isPost, bool needResend, bool isResend,
            Success success, Failure failure);

  QHash<QString, QString> headers_;
  QString aesKey_;
  QString md5_;
};
