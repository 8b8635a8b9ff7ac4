/*
 * Tracked events become compact JSON lines on the caller's thread and are then posted to a worker
 * object that does the file and network work on a separate thread. Posted calls run one after
 * another in the worker's event loop, so the journal and the in-flight flag need no lock; the
 * upload switch, read on both sides, is an atomic. An upload sends the front of the journal and
 * removes those lines once a 2xx reply arrives. start() has to come first: without a worker,
 * record() and uploadNow() do nothing.
 */
#include "AnalyticsSink.h"

#include "platform/BuildSettings.h"
#include "platform/UserDefaults.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

Q_LOGGING_CATEGORY(lcAnalytics, "skyhop.analytics")

using namespace skyhop;

namespace {
constexpr char kUploadEnabledKey[] = "kAnalyticsUploadEnabledKey";
} // namespace

// Lives on the sink's thread; owns the journal and the network access.
class SinkWorker : public QObject {
public:
  SinkWorker(AnalyticsSink* owner, QString path, QUrl endpoint, std::atomic<bool>* enabled)
      : owner_(owner), path_(std::move(path)), endpoint_(std::move(endpoint)), enabled_(enabled)
  {
  }

  // Runs on the worker thread, because the timer and the network access must be created on the
  // thread that uses them.
  void setup(const QString& key)
  {
    key_ = key;
    network_ = new QNetworkAccessManager(this);
    timer_ = new QTimer(this);
    timer_->setInterval(AnalyticsSink::kUploadIntervalMs);
    connect(timer_, &QTimer::timeout, this, [this] { upload(); });
    timer_->start();
  }

  void append(const QByteArray& line)
  {
    QDir().mkpath(QFileInfo(path_).absolutePath());
    QFile f(path_);
    if (!f.open(QIODevice::Append)) {
      qCWarning(lcAnalytics) << "cannot write the analytics journal" << path_;
      return;
    }
    f.write(line + '\n');
    const qint64 size = f.size();
    f.close();
    if (size > AnalyticsSink::kMaxJournalBytes)
      trim();
  }

  // Does nothing while a request is in flight, with the switch off or without a usable endpoint;
  // the events then stay in the journal for a later call.
  void upload()
  {
    if (inFlight_ || !enabled_->load() || !endpoint_.isValid() || endpoint_.isEmpty())
      return;
    const QList<QByteArray> lines = readLines();
    if (lines.isEmpty())
      return;
    // One request carries one batch: 250 lines go out as 100, 100 and 50. A line that does not
    // parse is sent as an empty object and still counts.
    const int count = static_cast<int>(std::min<qsizetype>(lines.size(), AnalyticsSink::kBatchSize));
    QJsonArray events;
    for (int i = 0; i < count; ++i)
      events.append(QJsonDocument::fromJson(lines[i]).object());
    QNetworkRequest request(endpoint_);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("X-Analytics-Key", key_.toUtf8());
    // Milliseconds. A stalled transfer is aborted, which also emits finished(), so inFlight_ is
    // cleared and later uploads are not held back.
    request.setTransferTimeout(15000);
    inFlight_ = true;
    QNetworkReply* reply = network_->post(request, QJsonDocument(QJsonObject{{"events", events}}).toJson(QJsonDocument::Compact));
    connect(reply, &QNetworkReply::finished, this, [this, reply, count] {
      reply->deleteLater();
      inFlight_ = false;
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299) {
        const QString why = reply->error() != QNetworkReply::NoError ? reply->errorString() : QStringLiteral("HTTP %1").arg(status);
        qCInfo(lcAnalytics).noquote() << "analytics upload failed, events kept:" << why;
        emit owner_->uploadFailed(why);
        return;
      }
      dropFirst(count);
      emit owner_->uploaded(count);
      // After a success the rest follows through the event loop without waiting for the timer.
      // After a failure the next try comes from the timer or uploadNow().
      if (!readLines().isEmpty())
        QTimer::singleShot(0, this, [this] { upload(); });
    });
  }

private:
  QList<QByteArray> readLines() const
  {
    QFile f(path_);
    if (!f.open(QIODevice::ReadOnly))
      return {};
    QList<QByteArray> lines = f.readAll().split('\n');
    // The newline that ends the last event leaves an empty piece after the split: "a\nb\n" gives
    // "a", "b" and "".
    lines.removeIf([](const QByteArray& l) { return l.trimmed().isEmpty(); });
    return lines;
  }

  void writeLines(const QList<QByteArray>& lines)
  {
    // QSaveFile writes to a temporary file that replaces the journal in commit(), so an
    // interrupted write leaves the old journal whole.
    QSaveFile f(path_);
    if (!f.open(QIODevice::WriteOnly))
      return;
    for (const QByteArray& l : lines)
      f.write(l + '\n');
    f.commit();
  }

  void dropFirst(int count)
  {
    QList<QByteArray> lines = readLines();
    lines.remove(0, std::min<qsizetype>(count, lines.size()));
    writeLines(lines);
  }

  // Over the cap: the older half goes.
  void trim()
  {
    QList<QByteArray> lines = readLines();
    // Half by line count, not by bytes: of 5 lines, 2 go and 3 stay.
    const qsizetype dropped = lines.size() / 2;
    lines.remove(0, dropped);
    writeLines(lines);
    qCInfo(lcAnalytics) << "analytics journal over its size limit;" << dropped << "oldest events dropped";
  }

  AnalyticsSink* owner_;
  QString path_;
  QUrl endpoint_;
  std::atomic<bool>* enabled_;
  QString key_;
  QNetworkAccessManager* network_ = nullptr;
  QTimer* timer_ = nullptr;
  bool inFlight_ = false;
};

AnalyticsSink& AnalyticsSink::shared()
{
  // $XDG_STATE_HOME: the journal is state, not configuration or data the user keeps.
  const QString stateHome = qEnvironmentVariable("XDG_STATE_HOME", QDir::homePath() + QStringLiteral("/.local/state"));
  static AnalyticsSink sink(stateHome + QStringLiteral("/skyhop/analytics.jsonl"),
                            QUrl(BuildSettings::instance().value(QStringLiteral("analytics_endpoint"))));
  return sink;
}

AnalyticsSink::AnalyticsSink(QString journalPath, QUrl endpoint)
    : journalPath_(std::move(journalPath)), endpoint_(std::move(endpoint))
{
}

AnalyticsSink::~AnalyticsSink()
{
  if (thread_) {
    drain();
    // The worker is deleted on its own thread, where its timer and network access live, and before
    // quit(), while the event loop can still run the call.
    QMetaObject::invokeMethod(worker_, [w = worker_] { delete w; }, Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
    delete thread_;
  }
}

void AnalyticsSink::start(const QString& appSecret)
{
  if (thread_)
    return;
  uploadEnabled_.store(uploadEnabledSetting());
  thread_ = new QThread;
  thread_->setObjectName(QStringLiteral("analyticsThread"));
  worker_ = new SinkWorker(this, journalPath_, endpoint_, &uploadEnabled_);
  worker_->moveToThread(thread_);
  thread_->start();
  // Queued before start() returns, so appends and uploads the caller posts afterwards find the
  // timer and network access in place.
  QMetaObject::invokeMethod(worker_, [w = worker_, appSecret] { w->setup(appSecret); }, Qt::QueuedConnection);
}

void AnalyticsSink::record(const QString& name, const QVariantMap& properties)
{
  // With the user's switch off, events are neither uploaded nor kept.
  if (!worker_ || !uploadEnabled_.load())
    return;
  const QJsonObject event{{"name", name},
                          {"properties", QJsonObject::fromVariantMap(properties)},
                          {"time", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
                          {"app", BuildSettings::instance().bundleIdentifier()},
                          {"version", BuildSettings::instance().shortVersion()}};
  // Compact output has no line breaks, and those inside strings are escaped, which keeps the
  // journal at one event per line.
  const QByteArray line = QJsonDocument(event).toJson(QJsonDocument::Compact);
  QMetaObject::invokeMethod(worker_, [w = worker_, line] { w->append(line); }, Qt::QueuedConnection);
}

void AnalyticsSink::uploadNow()
{
  if (worker_)
    QMetaObject::invokeMethod(worker_, [w = worker_] { w->upload(); }, Qt::QueuedConnection);
}

void AnalyticsSink::drain()
{
  // The worker's queue is first in, first out, so once this empty call has run, the earlier ones
  // have too. It does not wait for the reply to a request in flight. From the worker's own thread
  // a blocking call would deadlock, hence the check.
  if (worker_ && QThread::currentThread() != thread_)
    QMetaObject::invokeMethod(worker_, [] {}, Qt::BlockingQueuedConnection);
}

bool AnalyticsSink::uploadEnabledSetting()
{
  UserDefaults& d = UserDefaults::standard();
  // A stored choice wins over the build setting, and only the exact text "true" turns the default
  // on.
  if (d.contains(kUploadEnabledKey))
    return d.boolean(kUploadEnabledKey);
  return BuildSettings::instance().value(QStringLiteral("analytics_upload_default")) == QLatin1String("true");
}

void AnalyticsSink::setUploadEnabledSetting(bool enabled)
{
  UserDefaults::standard().setObject(enabled, kUploadEnabledKey);
  UserDefaults::standard().synchronize();
  // Makes the stored choice take effect on the running sink; events already in the journal stay
  // there.
  shared().setUploadEnabled(enabled);
}
