// Every answer of the service is outside input: digest check, Base64 decoding, decryption and JSON
// parsing must never crash, and an answer made the right way must verify.
#include "KPNetworkModule/KPBaseRequest.h"

#include "KPCommonModule/KPEncryption.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size < 1)
    return 0;
  const QByteArray input(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  const QByteArray digest = input.left(32);
  const QByteArray body = input.mid(32);
  const bool hasDigest = data[0] & 1;
  (void)KPBaseRequest::verifyResponse(digest, hasDigest, body, QStringLiteral("0123456789abcdef"));
  (void)KPBaseRequest::verifyResponse(digest, hasDigest, body, QString());
  // The body as a plain answer, signed and encrypted properly, always verifies when it is JSON.
  if (body.isEmpty())
    return 0;
  const QByteArray sealed = KPEncryption::encryptToBase64(body, "0123456789abcdef").toLatin1();
  const auto result = KPBaseRequest::verifyResponse(KPEncryption::md5(body).toLatin1(), true, sealed, "0123456789abcdef");
  if (std::holds_alternative<KPError>(result)) {
    const QString message = std::get<KPError>(result).description;
    if (message != QLatin1String("repsonse data trans to json fail"))
      __builtin_trap();
  }
  return 0;
}
