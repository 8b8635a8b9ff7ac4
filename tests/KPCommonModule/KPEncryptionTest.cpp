/*
 * Pins down the results of KPEncryption: AES-128 in ECB mode with padding, its Base64 and JSON
 * wrappers, MD5 and hex output. A table of known cipher texts is run through encryption and back,
 * so a change that merely stays consistent with itself still fails. The remaining tests fix the
 * edge rules, above all the difference between a null result, which marks a failure, and an empty
 * one, which is a valid text.
 */
#include "KPCommonModule/KPEncryption.h"

#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

// Expected values come from `openssl enc -aes-128-ecb -K <key as hex, zero padded> | base64 -w0`
// and `md5sum` over the same inputs.
namespace {
const QString k16 = "1234567890abcdef";
const QString k10 = "0123456789"; // used as those 10 bytes and six zero bytes

// One known answer: `base64` is the expected cipher text for `plain` under `key`, and `cipherSize`
// is its length in bytes before Base64.
struct Vector {
  const char* name;
  QByteArray plain;
  QString key;
  const char* base64;
  qsizetype cipherSize;
};
// Padding adds 1 to 16 bytes, so the cipher text is longer than the plain text even when that
// fills its blocks exactly. 12 bytes give 16, 16 give 32, 18 give 32, and empty input gives one
// block of 16.
const Vector vectors[] = {
    {"empty", QByteArray(""), k16, "At7FZSwCFfk69p8Anw9tWA==", 16},
    {"empty, short key", QByteArray(""), k10, "DLFUOJoLPjidg0rqD9+Elw==", 16},
    {"exact block", "0123456789abcdef", k16, "aQVDx9KX3a1Lf3xsdTOPdALexWUsAhX5OvafAJ8PbVg=", 32},
    {"exact block, short key", "0123456789abcdef", k10, "87QZBlMxSXO1aDKPiJoWGwyxVDiaCz44nYNK6g/fhJc=", 32},
    {"partial block", "hello skyhop", k16, "zjoZTdR0snzBCviVdyBljA==", 16},
    {"two blocks", "{\"a\":1,\"b\":\"xyz\"}!", k16, "CxRvI3pHLrTkMY2pACAWBUgS1gR1bDEhePbAop7Gzmw=", 32},
    {"two blocks, short key", "{\"a\":1,\"b\":\"xyz\"}!", k10, "XRgrJIP3hHlSbjLqMrwAWZOLQBVDjQPL4U4SD90OkWg=", 32},
};
} // namespace

TEST(KPEncryption, MatchesOpensslForEveryInputShapeAndKeyLength)
{
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    const QByteArray cipher = KPEncryption::encrypt(v.plain, v.key);
    EXPECT_EQ(cipher.size(), v.cipherSize);
    EXPECT_EQ(KPEncryption::encryptToBase64(v.plain, v.key), QString(v.base64));
    const QByteArray back = KPEncryption::decryptDataFromBase64(v.base64, v.key);
    // QByteArray compares null and empty as equal, so the comparison below could not tell a failed
    // decryption from the empty plain text.
    EXPECT_FALSE(back.isNull());
    EXPECT_EQ(back, v.plain);
    EXPECT_EQ(KPEncryption::decrypt(cipher, v.key), v.plain);
  }
}

TEST(KPEncryption, AKeyLongerThan16BytesUsesItsFirst16)
{
  EXPECT_EQ(KPEncryption::encryptToBase64("hello skyhop", k16 + "ignored-tail"), "zjoZTdR0snzBCviVdyBljA==");
}

TEST(KPEncryption, MissingDataOrKeyPassesTheInputThrough)
{
  // An empty key and a null key both hand the data back unchanged, in either direction.
  EXPECT_EQ(KPEncryption::encrypt("plain", ""), QByteArray("plain"));
  EXPECT_EQ(KPEncryption::encrypt("plain", QString()), QByteArray("plain"));
  EXPECT_EQ(KPEncryption::decrypt("plain", ""), QByteArray("plain"));
  // Null data stays null in the raw call, but the Base64 form turns it into an empty, non-null
  // string.
  EXPECT_TRUE(KPEncryption::encrypt(QByteArray(), k16).isNull());
  EXPECT_EQ(KPEncryption::encryptToBase64(QByteArray(), k16), "");
  EXPECT_FALSE(KPEncryption::encryptToBase64(QByteArray(), k16).isNull());
  EXPECT_EQ(KPEncryption::decryptDataFromBase64(QByteArray(), k16), QByteArray(""));
  EXPECT_EQ(KPEncryption::decryptStrFromBase64(QByteArray(), k16), "");
  EXPECT_FALSE(KPEncryption::decryptDicFromBase64(QByteArray(), k16).has_value());
}

TEST(KPEncryption, AWrongKeyOrDamagedCipherTextGivesNothing)
{
  const QByteArray cipher = KPEncryption::encrypt("{\"ok\":true}", k16);
  // This is valid Base64 made with k16. The mismatch comes from the other key passed to the
  // decrypt calls.
  const QByteArray wrongKey = KPEncryption::encryptToBase64("{\"ok\":true}", k16).toLatin1();
  // Decrypting with a wrong key fails the padding check (a 1-in-256 chance of passing is excluded
  // for this fixed input).
  EXPECT_TRUE(KPEncryption::decrypt(cipher, "another-key-0000").isNull());
  EXPECT_TRUE(KPEncryption::decryptStrFromBase64(wrongKey, "another-key-0000").isNull());
  EXPECT_FALSE(KPEncryption::decryptDicFromBase64(wrongKey, "another-key-0000").has_value());
  EXPECT_TRUE(KPEncryption::decrypt(cipher.left(cipher.size() - 1), k16).isNull()); // not whole blocks
  EXPECT_TRUE(KPEncryption::decrypt(QByteArray(""), k16).isNull());                 // no padding block
}

TEST(KPEncryption, Base64DecodingSkipsLineBreaksAndBlanks)
{
  // The same cipher text as the "two blocks" vector, broken up by a CRLF, a space and a bare LF.
  const QByteArray wrapped = "CxRvI3pHLrTk\r\nMY2pACAWBUgS 1gR1bDEh\nePbAop7Gzmw=";
  EXPECT_EQ(KPEncryption::decryptStrFromBase64(wrapped, k16), "{\"a\":1,\"b\":\"xyz\"}!");
}

TEST(KPEncryption, DecryptDicParsesJsonAndRefusesOtherText)
{
  const auto b64 = [](const QByteArray& plain) { return KPEncryption::encryptToBase64(plain, k16).toLatin1(); };
  const auto dict = KPEncryption::decryptDicFromBase64(b64("{\"servers\":[1,2]}"), k16);
  ASSERT_TRUE(dict.has_value());
  EXPECT_EQ(dict->object().value("servers").toArray().size(), 2);
  // A top-level array is accepted too, so having a value does not prove that it holds an object.
  EXPECT_TRUE(KPEncryption::decryptDicFromBase64(b64("[1,2]"), k16).has_value());
  EXPECT_FALSE(KPEncryption::decryptDicFromBase64(b64("not json"), k16).has_value());
  // Empty text decrypts without error, yet it is not JSON and gives no value.
  EXPECT_FALSE(KPEncryption::decryptDicFromBase64(b64(""), k16).has_value());
}

TEST(KPEncryption, Md5AndHexMatchMd5sum)
{
  const struct {
    QByteArray in;
    const char* md5;
  } cases[] = {
      {QByteArray(""), "d41d8cd98f00b204e9800998ecf8427e"},
      {"0123456789abcdef", "4032af8d61035123906e58e067140cc5"},
      {"hello skyhop", "87ef4fe88c81fb916bb784c2d1775fe1"},
      {"{\"a\":1,\"b\":\"xyz\"}!", "ba60539da40aa409ca4229544e4e6275"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KPEncryption::md5(c.in), QString(c.md5));
  // The explicit length is needed because the first byte is zero and would otherwise end the
  // string at once. Each byte becomes two lower-case digits, leading zero included.
  EXPECT_EQ(KPEncryption::hexStringWithData(QByteArray("\x00\xab\xff", 3)), "00abff");
  EXPECT_TRUE(KPEncryption::hexStringWithData(QByteArray()).isNull());
}
