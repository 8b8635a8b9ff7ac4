/*
 * Encrypts, decrypts and digests byte buffers with OpenSSL's EVP interface and Qt's hashing. One
 * routine runs the cipher in both directions; encrypt() and decrypt() put the pass-through rule
 * for a missing key in front of it, and the Base64 methods add text and JSON conversion around
 * them. Null and empty arrays mean different things throughout, so emptiness is restored where a
 * library call may give null. Nothing is kept between calls.
 */
#include "KPCommonModule/KPEncryption.h"

#include <QCryptographicHash>
#include <openssl/evp.h>

#include <array>
#include <memory>

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// "abc" gives 61 62 63 and 13 zero bytes. A longer key is cut after 16 bytes, even inside a
// multi-byte character.
std::array<unsigned char, 16> keyBytes(const QString& key)
{
  std::array<unsigned char, 16> out{};
  const QByteArray utf8 = key.toUtf8();
  std::copy_n(utf8.constData(), std::min<qsizetype>(utf8.size(), 16), out.begin());
  return out;
}

// AES-128-ECB with PKCS#7 padding over the whole buffer; null on any cipher failure.
QByteArray aes(const QByteArray& in, const QString& key, bool encrypting)
{
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx)
    return {};
  const auto k = keyBytes(key);
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, k.data(), nullptr, encrypting ? 1 : 0) != 1)
    return {};
  // Padding adds 1 to 16 bytes, so one extra block is enough: 5 bytes become 16, and 16 become 32.
  QByteArray out(in.size() + 16, Qt::Uninitialized);
  int written = 0;
  int tail = 0;
  auto* outPtr = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), outPtr, &written, reinterpret_cast<const unsigned char*>(in.constData()),
                       static_cast<int>(in.size())) != 1)
    return {};
  // When decrypting, this step checks the padding and the whole-block length; on failure the bytes
  // already written are discarded.
  if (EVP_CipherFinal_ex(ctx.get(), outPtr + written, &tail) != 1)
    return {};
  out.resize(written + tail);
  if (out.isNull())
    out = QByteArray(""); // an empty plaintext is a result, not a failure
  return out;
}

} // namespace

QByteArray KPEncryption::encrypt(const QByteArray& data, const QString& key)
{
  if (data.isNull() || key.isEmpty())
    return data;
  return aes(data, key, true);
}

QByteArray KPEncryption::decrypt(const QByteArray& data, const QString& key)
{
  if (data.isNull() || key.isEmpty())
    return data;
  return aes(data, key, false);
}

QString KPEncryption::encryptToBase64(const QByteArray& data, const QString& key)
{
  if (data.isNull())
    return QStringLiteral("");
  return QString::fromLatin1(encrypt(data, key).toBase64());
}

QByteArray KPEncryption::decryptDataFromBase64(const QByteArray& base64, const QString& key)
{
  if (base64.isNull())
    return QByteArray("");
  QByteArray decoded = QByteArray::fromBase64(base64);
  // Keeps decrypt() from taking input that decodes to nothing as missing data. With a key, empty
  // ciphertext then fails in the cipher and gives null.
  if (decoded.isNull())
    decoded = QByteArray("");
  return decrypt(decoded, key);
}

QString KPEncryption::decryptStrFromBase64(const QByteArray& base64, const QString& key)
{
  if (base64.isNull())
    return QStringLiteral("");
  const QByteArray plain = decryptDataFromBase64(base64, key);
  // Separates a failed decryption from an empty plaintext, which goes on and gives an empty text.
  if (plain.isNull())
    return {};
  return QString::fromUtf8(plain);
}

std::optional<QJsonDocument> KPEncryption::decryptDicFromBase64(const QByteArray& base64, const QString& key)
{
  if (base64.isNull())
    return std::nullopt;
  const QByteArray plain = decryptDataFromBase64(base64, key);
  if (plain.isNull())
    return std::nullopt;
  QJsonParseError err{};
  QJsonDocument doc = QJsonDocument::fromJson(plain, &err);
  if (err.error != QJsonParseError::NoError || doc.isNull())
    return std::nullopt;
  return doc;
}

QString KPEncryption::md5(const QByteArray& data)
{
  return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

QString KPEncryption::hexStringWithData(const QByteArray& data)
{
  if (data.isEmpty())
    return {};
  return QString::fromLatin1(data.toHex());
}
