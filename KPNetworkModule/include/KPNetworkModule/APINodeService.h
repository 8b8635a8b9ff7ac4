#pragma once

#include <QJsonArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QNetworkAccessManager;

// The ranked list of API nodes: every request goes to the head, a node that failed a request goes
// to the back, and a probe pass re-ranks them by how fast they answer a small HTTPS request. The
// ranking survives restarts in the user defaults ("kAPINodes"). Main thread only.
class APINodeService {
public:
  struct Node {
    QString host;
    double ping = 10000; // seconds; 10000 when never measured or the last probe failed
    bool operator==(const Node&) const = default;
  };
  using ProbeResult = std::function<void(const QString& host, double seconds)>;

  static APINodeService& defaultService();
  // Drops the shared service (tests; the next one loads the saved list again).
  static void resetDefaultService();
  ~APINodeService();

  QString getFastestAPINode() const;
  void discardedAPINode(const QString& host);
  void initWithApiNodes(const QStringList& hosts);
  void updateAPINodes(const QStringList& hosts);
  void refreshFastestWithAPINodes(const QStringList& hosts);
  void pingAPINode(const QString& host, ProbeResult result);

  const QList<Node>& apiNodes() const { return apiNodes_; }
  QString testPath() const { return testPath_; }
  // Called after every completed pass (tests wait for it).
  void setPassFinishedHandler(std::function<void()> handler) { passFinished_ = std::move(handler); }

private:
  APINodeService();
  void save() const;

  QList<Node> apiNodes_;
  QString testPath_ = QStringLiteral("mms/ping/v1/ping");
  quint32 currentSessionID_ = 0;
  std::unique_ptr<QNetworkAccessManager> network_;
  std::function<void()> passFinished_;
};
