// Service answers and the cache file arrive as Base64 text of AES cipher text: decoding and
// decrypting arbitrary bytes must never crash, whatever the key.
#include "KPCommonModule/KPEncryption.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  for (const QString& key : {QStringLiteral("0123456789abcdef"), QStringLiteral("0123456789")}) {
    (void)KPEncryption::decryptDicFromBase64(input, key);
    (void)KPEncryption::decryptStrFromBase64(input, key);
    (void)KPEncryption::decrypt(input, key);
  }
  // A round trip must give the input back.
  const QByteArray cipher = KPEncryption::encrypt(input, "0123456789abcdef");
  if (KPEncryption::decrypt(cipher, "0123456789abcdef") != input)
    __builtin_trap();
  return 0;
}
