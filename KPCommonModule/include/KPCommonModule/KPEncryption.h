#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QString>
#include <optional>

// AES-128 (ECB, PKCS#7) over byte buffers, Base64 text and MD5 digests: what the API client uses to
// encrypt bodies and check digests, and the server-list cache to encrypt its file.
//
// "Missing" data or key is a null QByteArray / QString; a failed cipher gives a null QByteArray.
// A key is a text whose UTF-8 bytes (at most 16) fill a 16-byte key that is otherwise zero.
class KPEncryption {
public:
  // The input unchanged when data is missing or the key is missing or empty; null when the cipher fails.
  static QByteArray encrypt(const QByteArray& data, const QString& key);
  // The input unchanged when data or key is missing or the key is empty; null when the cipher fails
  // (for example on bad padding: a wrong key).
  static QByteArray decrypt(const QByteArray& data, const QString& key);

  // Base64 (no line breaks) of encrypt(); "" when the data is missing.
  static QString encryptToBase64(const QByteArray& data, const QString& key);
  // decrypt() of the decoded bytes (characters outside the Base64 alphabet are skipped); empty data
  // when the input is missing.
  static QByteArray decryptDataFromBase64(const QByteArray& base64, const QString& key);
  // The decrypted bytes as UTF-8 text: "" when the input is missing, a null QString when decryption
  // gives nothing.
  static QString decryptStrFromBase64(const QByteArray& base64, const QString& key);
  // The decrypted bytes parsed as JSON (object or array); none when the input is missing or not JSON.
  static std::optional<QJsonDocument> decryptDicFromBase64(const QByteArray& base64, const QString& key);

  // 32 lowercase hexadecimal characters.
  static QString md5(const QByteArray& data);
  // Two lowercase hexadecimal characters per byte; a null QString for no bytes.
  static QString hexStringWithData(const QByteArray& data);
};
