#include "PortalCheck.h"

#include <gtest/gtest.h>

namespace {

// An answer to query 0x1234 for "check.test": the question, then ANSWERS as given.
QByteArray answer(const QByteArray& answers, int count, quint8 flags2 = 0x80)
{
  QByteArray a = PortalCheck::addressQuery(0x1234, QStringLiteral("check.test"));
  a[2] = char(0x81);
  a[3] = char(flags2);
  a[7] = char(count);
  return a + answers;
}

// A record named by a pointer to the question's name (offset 12).
QByteArray record(quint16 type, const QByteArray& data)
{
  QByteArray r("\xc0\x0c", 2);
  r.append(char(type >> 8)).append(char(type & 0xff)).append("\x00\x01\x00\x00\x00\x3c", 6);
  r.append(char(data.size() >> 8)).append(char(data.size() & 0xff)).append(data);
  return r;
}

} // namespace

// The answer comes from the network (a portal's resolver answers as it likes): only a well-formed
// answer to our own query yields an address.
TEST(PortalCheckTest, OnlyAWellFormedAnswerToTheQueryGivesAnAddress)
{
  const QByteArray a = record(1, QByteArray("\x0a\xd5\x07\x01", 4));
  const QByteArray cname = record(5, QByteArray("\x05other\x04test\x00", 12));
  struct Case {
    const char* what;
    QByteArray message;
    quint16 id;
    std::optional<QString> address;
  } const cases[] = {
      {"an A record", answer(a, 1), 0x1234, QStringLiteral("10.213.7.1")},
      {"after a CNAME", answer(cname + a, 2), 0x1234, QStringLiteral("10.213.7.1")},
      {"another query's", answer(a, 1), 0x4321, std::nullopt},
      {"an error (NXDOMAIN)", answer(a, 1, 0x83), 0x1234, std::nullopt},
      {"truncated in the record", answer(a, 1).chopped(2), 0x1234, std::nullopt},
      {"a length past the end", answer(a, 1).replace(answer({}, 0).size() + 11, 1, "\x40"), 0x1234, std::nullopt},
      {"more answers counted than there are", answer(a, 3).left(answer({}, 0).size()), 0x1234, std::nullopt},
      {"no answer", answer({}, 0), 0x1234, std::nullopt},
      {"a query, not an answer", PortalCheck::addressQuery(0x1234, QStringLiteral("check.test")), 0x1234, std::nullopt},
      {"too short", QByteArray("\x12\x34\x81", 3), 0x1234, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PortalCheck::addressFromAnswer(c.message, c.id), c.address) << c.what;
}

TEST(PortalCheckTest, QueriesAreBuiltOnlyForValidNames)
{
  EXPECT_EQ(PortalCheck::addressQuery(7, QStringLiteral("a.b")), QByteArray("\x00\x07\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01" "a\x01" "b\x00\x00\x01\x00\x01", 21));
  for (const char* name : {"", "a..b", ".a", "x.-"})
    EXPECT_EQ(PortalCheck::addressQuery(7, QString::fromLatin1(name)).isEmpty(), QByteArray(name) != "x.-") << name;
  EXPECT_TRUE(PortalCheck::addressQuery(7, QString(64, QLatin1Char('a'))).isEmpty());
}

TEST(PortalCheckTest, TheStatusComesFromAnHttpStatusLineAlone)
{
  struct Case {
    const char* response;
    int status;
  } const cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", 204}, {"HTTP/1.0 302 Found\r\nLocation: http://portal/\r\n", 302},
      {"HTTP/1.1 200 OK", 200},                 {"SSH-2.0-OpenSSH\r\n", 0},
      {"HTTP/1.1 2040 No\r\n", 0},              {"HTTP/1.1 abc\r\n", 0},
      {"", 0},                                  {"HTTP/2 204\r\n", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PortalCheck::httpStatus(QByteArray(c.response)), c.status) << c.response;
}
