// What the tunnel provider reads from outside: openvpn's management lines (and the "up" environment
// and pushed options they assemble into network settings), and the plugin descriptions of a server.
// The first byte picks the parser.
#include "KPTunnelModule/KPTunnelObscureManager.h"
#include "KPTunnelModule/OpenVPNManagement.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size == 0)
    return 0;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  if (data[0] & 1) {
    if (const auto config = KPTunnelObscureManager::parsePluginConfig(text)) {
      if (config->port < 1 || config->host.isEmpty() || config->name.isEmpty() || config->text != text)
        __builtin_trap();
      // A plugin that is accepted becomes arguments of a helper: its host and values hold no
      // control character or white space.
      if (KPTunnelObscureManager::isSimpleObfsPluginConfig(*config) || KPTunnelObscureManager::isKPDnsPluginConfig(*config)) {
        for (const QChar c : config->host + config->params.value("obfs-host"))
          if (c.unicode() <= 0x20 || c.unicode() == 0x7f || c.unicode() == 0x85 || c.unicode() == 0x2028)
            __builtin_trap();
      }
    }
    return 0;
  }
  ovmgmt::TunnelEnvironment environment;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    const ovmgmt::Message m = ovmgmt::parseLine(line);
    if (m.kind == ovmgmt::Message::Kind::UpDownEnv)
      environment.env.insert(m.key, m.text);
    else if (m.kind == ovmgmt::Message::Kind::PushReply)
      environment.pushed = m.pushed;
    else if (m.kind == ovmgmt::Message::Kind::Hold && (m.seconds < 0 || m.seconds > 3600))
      __builtin_trap();
  }
  const QJsonObject settings = ovmgmt::networkSettingsFor(environment, {QStringLiteral("10.0.0.1")});
  if (!settings.isEmpty() && settings.value("interfaceName").toString().size() > 15)
    __builtin_trap();
  return 0;
}
