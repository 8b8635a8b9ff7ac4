/*
 * Checks how AnalyticsSink journals events in a file, uploads them in batches and obeys the upload
 * switch and the user's consent. A loopback TestEndpoint plays the receiving server and answers
 * with its current status, so a test can steer success or failure between uploads. Tests call
 * drain() before reading the journal, and waitUntil() when the endpoint has to answer, since its
 * sockets live on the test's own thread and need the event loop to run there. The last test routes
 * KPStatisticTool, whose state is shared, into a sink.
 */
#include "AnalyticsSink.h"

#include "KPStatisticModule/KPStatisticTool.h"

#include "TestSupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <atomic>

using namespace skyhop;

namespace {

// A minimal HTTP endpoint on loopback: answers every POST with `status` and keeps the bodies.
class TestEndpoint : public QObject {
public:
  int status = 200;
  // Filled before the reply goes out, so a request answered with 503 is in here too.
  QList<QJsonObject> bodies;
  QList<QByteArray> keys;

  TestEndpoint()
  {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        // A request can arrive in several pieces, so the bytes gather here until the header and
        // the whole body are in.
        auto* buffer = new QByteArray;
        connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
          buffer->append(s->readAll());
          const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
          if (headerEnd < 0)
            return;
          // Lower-casing makes the header search case-blind and keeps every offset, so the key
          // below can be cut from the untouched buffer with its case intact.
          const QByteArray head = buffer->left(headerEnd).toLower();
          const qsizetype at = head.indexOf("content-length:");
          const int length = at < 0 ? 0 : head.mid(at + 15).split('\r').first().trimmed().toInt();
          // The 4 is the blank line that ends the header: with the header ending at 120 and a
          // length of 50, nothing is recorded before 174 bytes are in.
          if (buffer->size() < headerEnd + 4 + length)
            return;
          const qsizetype keyAt = head.indexOf("x-analytics-key:");
          keys << (keyAt < 0 ? QByteArray() : buffer->mid(keyAt + 16).split('\r').first().trimmed());
          bodies << QJsonDocument::fromJson(buffer->mid(headerEnd + 4, length)).object();
          s->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          s->disconnectFromHost();
          delete buffer;
        });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/analytics").arg(server_.serverPort())); }
  int uploadedEvents() const
  {
    int n = 0;
    for (const QJsonObject& b : bodies)
      n += static_cast<int>(b.value("events").toArray().size());
    return n;
  }

private:
  QTcpServer server_;
};

// Counts newlines, one per event; a journal that can't be opened counts as 0, so a file never
// created passes as empty.
int journalLines(const QString& path)
{
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    return 0;
  return static_cast<int>(f.readAll().count('\n'));
}

QString freshJournal(const char* name)
{
  const QString path = test::testHome() + QStringLiteral("/%1.jsonl").arg(QLatin1String(name));
  QFile::remove(path);
  return path;
}

} // namespace

TEST(AnalyticsSink, EventsAreJournaledAndUploadedInBatchesOnlyAfterTheyArrived)
{
  TestEndpoint endpoint;
  AnalyticsSink sink(freshJournal("batches"), endpoint.url());
  sink.start("00000000-0000-4000-8000-000000000000");
  sink.setUploadEnabled(true);
  for (int i = 0; i < 250; ++i)
    sink.record("vpn_0_launch", {{"country", "DE"}, {"i", QString::number(i)}});
  sink.drain();
  EXPECT_EQ(journalLines(sink.journalPath()), 250);

  // The endpoint is down: nothing is lost.
  endpoint.status = 503;
  // The lambda is connected without a receiver object and runs in whichever thread emits the
  // signal, hence the atomic counter.
  std::atomic<int> failures{0};
  QObject::connect(&sink, &AnalyticsSink::uploadFailed, [&] { ++failures; });
  sink.uploadNow();
  ASSERT_TRUE(test::waitUntil([&] { return failures == 1; }));
  sink.drain();
  EXPECT_EQ(journalLines(sink.journalPath()), 250);

  // It comes back: everything goes, 100 at a time, oldest first, and the journal empties.
  endpoint.bodies.clear();
  endpoint.status = 200;
  std::atomic<int> confirmed{0};
  QObject::connect(&sink, &AnalyticsSink::uploaded, [&](int n) { confirmed += n; });
  sink.uploadNow();
  ASSERT_TRUE(test::waitUntil([&] { return confirmed.load() == 250; }));
  sink.drain();
  EXPECT_EQ(journalLines(sink.journalPath()), 0);
  // 250 events at 100 a request make bodies of 100, 100 and 50; the failed attempt's body was
  // cleared above and doesn't count.
  ASSERT_EQ(endpoint.bodies.size(), 3);
  const QJsonArray first = endpoint.bodies[0].value("events").toArray();
  EXPECT_EQ(first.size(), 100);
  EXPECT_EQ(first[0].toObject().value("properties").toObject().value("i").toString(), "0");
  EXPECT_EQ(first[0].toObject().value("name").toString(), "vpn_0_launch");
  EXPECT_EQ(endpoint.keys.last(), "00000000-0000-4000-8000-000000000000");
}

TEST(AnalyticsSink, WithUploadOffNothingLeavesTheMachine)
{
  TestEndpoint endpoint;
  AnalyticsSink sink(freshJournal("off"), endpoint.url());
  sink.start("key");
  sink.setUploadEnabled(true);
  sink.record("before", {});
  sink.record("before", {});
  sink.setUploadEnabled(false);
  for (int i = 0; i < 5; ++i)
    sink.record("e", {});
  sink.uploadNow();
  sink.drain();
  // The condition never holds, so this runs the event loop for the full 300 ms and gives a stray
  // upload time to show up.
  test::waitUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(endpoint.bodies.isEmpty());
  EXPECT_EQ(journalLines(sink.journalPath()), 2) << "what came after the switch is not even kept";
}

TEST(AnalyticsSink, TheJournalIsCappedByDroppingTheOldestEvents)
{
  AnalyticsSink sink(freshJournal("cap"), QUrl());
  sink.start("key");
  const QString big(2000, 'x');
  // 700 events of over 2000 bytes each come to more than 1.4 MB, which has to exceed
  // kMaxJournalBytes for the oldest to be dropped.
  for (int i = 0; i < 700; ++i)
    sink.record("e", {{"i", QString::number(i)}, {"pad", big}});
  sink.drain();
  QFile f(sink.journalPath());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray content = f.readAll();
  EXPECT_LE(content.size(), AnalyticsSink::kMaxJournalBytes);
  EXPECT_TRUE(content.contains("\"i\":\"699\"")); // the newest is kept
  EXPECT_FALSE(content.contains("\"i\":\"0\""));  // the oldest went
}

TEST(AnalyticsSink, BeforeThePrivacyConsentNothingReachesTheEndpointOrTheJournal)
{
  for (const bool agreed : {true, false}) {
    SCOPED_TRACE(agreed ? "agreed" : "declined");
    TestEndpoint endpoint;
    AnalyticsSink sink(freshJournal(agreed ? "consent-yes" : "consent-no"), endpoint.url());
    sink.start("key");
    sink.setUploadEnabled(true);
    KPStatisticTool::setSink([&sink](const QString& name, const QVariantMap& properties) { sink.record(name, properties); });
    KPStatisticTool::waitForConsent();
    for (const char* name : {"app_launch", "vpn_1_server_list", "user_menu_show"})
      KPStatisticTool::trackEvent(QString::fromLatin1(name));
    sink.uploadNow();
    sink.drain();
    test::waitUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(endpoint.bodies.isEmpty()) << "an event left before the user answered";
    EXPECT_EQ(journalLines(sink.journalPath()), 0) << "nor is one kept on disk";

    // Agreeing passes the three held events to the sink ahead of the next one, which makes 4;
    // declining discards them.
    KPStatisticTool::setConsent(agreed);
    KPStatisticTool::trackEvent("after_the_answer");
    std::atomic<int> confirmed{0};
    QObject::connect(&sink, &AnalyticsSink::uploaded, [&](int n) { confirmed += n; });
    sink.uploadNow();
    sink.drain();
    if (agreed) {
      ASSERT_TRUE(test::waitUntil([&] { return confirmed.load() == 4; }));
      const QJsonArray events = endpoint.bodies.value(0).value("events").toArray();
      ASSERT_EQ(events.size(), 4);
      EXPECT_EQ(events[0].toObject().value("name").toString(), "app_launch");
    } else {
      test::waitUntil([] { return false; }, std::chrono::milliseconds(300));
      EXPECT_TRUE(endpoint.bodies.isEmpty()) << "an event left after the user declined";
    }
    // The lambda refers to this iteration's local sink, so it has to go before that object does.
    KPStatisticTool::setSink({});
  }
  // The loop ends on declined, and the consent state outlives the test.
  KPStatisticTool::setConsent(true);
}
