#include "KPTunnelModule/ProviderChannel.h"

#include <QJsonArray>
#include <QLocalSocket>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcProvider, "skyhop.provider")

namespace {
QJsonValue errorJson(const std::optional<KPError>& e)
{
  // Success is sent as a JSON null, so the "error" key is present either way.
  if (!e)
    return QJsonValue();
  return QJsonObject{{"domain", e->domain}, {"code", e->code}, {"description", e->description}};
}
} // namespace

ProviderChannel::ProviderChannel(int descriptor, QObject* parent) : QObject(parent)
{
  socket_ = new QLocalSocket(this);
  socket_->setSocketDescriptor(descriptor);
  connect(socket_, &QLocalSocket::readyRead, this, &ProviderChannel::onBytes);
  connect(socket_, &QLocalSocket::disconnected, this, [this] {
    // Once exitProcess() has run, the closing of the socket is expected and must not stop the
    // provider again.
    if (exiting_)
      return;
    // skyhopd is gone: nobody can stop this tunnel any more, so it ends here.
    qCWarning(lcProvider) << "the VPN service closed the channel; stopping";
    if (provider_)
      provider_->stopTunnelWithReason(0, nullptr);
    else
      exitProcess(0);
  });
}

ProviderChannel::~ProviderChannel()
{
  // Requests still waiting get an error, so that no caller is left without an answer.
  for (auto& [id, done] : pendingSettings_)
    done(QStringLiteral("the provider is ending"));
}

void ProviderChannel::send(const QJsonObject& message)
{
  if (socket_->state() == QLocalSocket::ConnectedState)
    socket_->write(ipc::encodeFrame(message));
}

void ProviderChannel::onBytes()
{
  if (!reader_.drain(*socket_, [this](const QJsonObject& m) {
        handle(m);
        return true;
      })) {
    qCWarning(lcProvider) << "bad frame from the VPN service";
    socket_->abort();
  }
}

void ProviderChannel::handle(const QJsonObject& m)
{
  if (!provider_)
    return;
  const QString op = m.value("op").toString();
  if (op == QLatin1String("start")) {
    provider_->startTunnelWithOptions(m.value("options").toObject(), [this](const std::optional<KPError>& error) {
      send(QJsonObject{{"op", "startCompleted"}, {"error", errorJson(error)}});
    });
  } else if (op == QLatin1String("stop")) {
    provider_->stopTunnelWithReason(m.value("reason").toInt(), [] {});
  } else if (op == QLatin1String("appMessage")) {
    const qint64 id = m.value("id").toInteger();
    const QByteArray data = QByteArray::fromBase64(m.value("data").toString().toLatin1());
    provider_->handleAppMessage(data, [this, id](const std::optional<QByteArray>& reply) {
      send(QJsonObject{{"op", "appMessageReply"}, {"id", id},
                       {"data", reply ? QJsonValue(QString::fromLatin1(reply->toBase64())) : QJsonValue()}});
      socket_->flush();
    });
  } else if (op == QLatin1String("sleep")) {
    provider_->sleepWithCompletionHandler([] {});
  } else if (op == QLatin1String("wake")) {
    provider_->wake();
  } else if (op == QLatin1String("networkSettingsResult")) {
    auto it = pendingSettings_.find(m.value("id").toInteger());
    if (it == pendingSettings_.end())
      return;
    // Taken out of the map before the call, because the callback may request new settings and
    // change the map. A repeated answer with the same id finds nothing and is ignored.
    SettingsDone done = std::move(it->second);
    pendingSettings_.erase(it);
    const QJsonValue error = m.value("error");
    done(error.isString() ? std::optional<QString>(error.toString()) : std::nullopt);
  }
}

void ProviderChannel::cancelTunnelWithError(const std::optional<KPError>& error)
{
  send(QJsonObject{{"op", "cancel"}, {"error", errorJson(error)}});
}

void ProviderChannel::setReasserting(bool value)
{
  // Only changes are sent, so repeated calls with the same value cost no message.
  if (reasserting_ == value)
    return;
  reasserting_ = value;
  send(QJsonObject{{"op", "reasserting"}, {"value", value}});
}

void ProviderChannel::setTunnelNetworkSettings(const QJsonObject& settings, SettingsDone done)
{
  const qint64 id = nextSettingsId_++;
  // Stored before sending, so that the answer finds its entry.
  pendingSettings_.emplace(id, std::move(done));
  send(QJsonObject{{"op", "setNetworkSettings"}, {"id", id}, {"settings", settings}});
}

void ProviderChannel::exitProcess(int status)
{
  // The first status stands and later calls do nothing. The process is not ended here: that is
  // left to whoever receives exitRequested().
  if (exiting_)
    return;
  exiting_ = true;
  socket_->flush();
  emit exitRequested(status);
}

void ProviderChannel::log(const QString& line)
{
  qCInfo(lcProvider).noquote() << line;
}
