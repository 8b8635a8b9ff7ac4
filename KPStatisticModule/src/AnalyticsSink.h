#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <atomic>
#include <memory>

class QThread;
class SinkWorker;

// Where tracked events go: appended as JSON lines to a journal in the user's state folder and
// uploaded in batches of up to 100 to the analytics endpoint. All file and network work happens on
// a thread of its own, so the main thread never waits. Events stay in the journal until an upload
// of them succeeded; the journal is capped (the oldest events go first). With upload switched off
// nothing leaves the machine.
class AnalyticsSink : public QObject {
  Q_OBJECT
public:
  static constexpr qint64 kMaxJournalBytes = 1024 * 1024;
  static constexpr int kBatchSize = 100;
  static constexpr int kUploadIntervalMs = 60 * 1000;

  static AnalyticsSink& shared();
  AnalyticsSink(QString journalPath, QUrl endpoint);
  ~AnalyticsSink() override;

  // Starts the worker (once). The key identifies the app to the analytics service.
  void start(const QString& appSecret);
  // Thread-safe: queues the event for the journal.
  void record(const QString& name, const QVariantMap& properties);
  // Asks for an upload now (besides the periodic one).
  void uploadNow();
  // Blocks until everything queued so far has been handled (tests, shutdown).
  void drain();

  // The user's switch, kept in the user defaults ("kAnalyticsUploadEnabledKey"); its default is the
  // "analytics_upload_default" build setting.
  static bool uploadEnabledSetting();
  static void setUploadEnabledSetting(bool enabled);
  void setUploadEnabled(bool enabled) { uploadEnabled_.store(enabled); }

  QString journalPath() const { return journalPath_; }

signals:
  void uploaded(int events);
  void uploadFailed(const QString& reason);

private:
  QString journalPath_;
  QUrl endpoint_;
  QThread* thread_ = nullptr;
  SinkWorker* worker_ = nullptr;
  std::atomic<bool> uploadEnabled_{true};
};
