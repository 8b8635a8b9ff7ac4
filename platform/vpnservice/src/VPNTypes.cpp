#include "vpnservice/VPNTypes.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <cmath>

namespace vpn {

// The table follows the numeric order of Status, so 3 gives "connected". The range test matters
// because VPNServiceClient casts numbers from the daemon to Status unchecked.
QString statusName(Status s)
{
  static const char* names[] = {"invalid", "disconnected", "connecting", "connected", "reasserting", "disconnecting"};
  const int i = static_cast<int>(s);
  return i >= 0 && i <= 5 ? QString::fromLatin1(names[i]) : QStringLiteral("unknown");
}

QString splitModeName(SplitMode mode)
{
  switch (mode) {
  case SplitMode::Bypass:
    return QStringLiteral("bypass");
  case SplitMode::VpnOnly:
    return QStringLiteral("vpn-only");
  case SplitMode::Off:
    break;
  }
  // Reached for Off and for a value outside the enum.
  return QStringLiteral("off");
}

std::optional<SplitMode> splitModeFromName(const QString& name)
{
  // Searches through splitModeName, so the spellings live in one place; a new mode has to be added
  // to this list as well, or its name will not be read back.
  for (SplitMode m : {SplitMode::Off, SplitMode::Bypass, SplitMode::VpnOnly})
    if (splitModeName(m) == name)
      return m;
  return std::nullopt;
}

// The limit is inclusive and counts UTF-16 units, not bytes. Empty text passes. Tabs, line breaks
// and NUL are control characters and are refused, which keeps a value on one line.
bool isSafeText(const QString& text, int maxLength)
{
  if (text.size() > maxLength)
    return false;
  for (const QChar c : text)
    if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
      return false;
  return true;
}

bool isValidIdentifier(const QString& text) { return isSafeText(text, 255); }

bool isHostText(const QString& text)
{
  // An allow-list, checked before any parser sees the text: parsers stop at a NUL, trim white space,
  // and a regular expression's "$" matches before a final line break.
  if (text.isEmpty() || text.size() > 253)
    return false;
  for (const QChar c : text) {
    // Plain ASCII ranges on purpose: QChar's own letter test would let letters of other alphabets
    // through.
    const char16_t u = c.unicode();
    if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' || u == '-'))
      return false;
  }
  return true;
}

bool isValidHost(const QString& host)
{
  if (!isHostText(host))
    return false;
  if (isValidIPv4(host))
    return true;
  // A name: labels of letters, digits and inner hyphens; not all digits and dots (that is an address).
  static const QRegularExpression name(
      QStringLiteral("\\A([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\\.?\\z"));
  static const QRegularExpression numeric(QStringLiteral("\\A[0-9.]+\\z"));
  return name.match(host).hasMatch() && !numeric.match(host).hasMatch();
}

bool isValidIPv4(const QString& text)
{
  static const QRegularExpression dotted(QStringLiteral("\\A\\d{1,3}(\\.\\d{1,3}){3}\\z"));
  if (!isHostText(text) || !dotted.match(text).hasMatch())
    return false;
  QHostAddress address;
  return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv4Protocol;
}

// The whole description is percent-decoded before it is parsed, and the length limit applies to
// the encoded form. QUrl::port() gives -1 when no port is written, so the port must be explicit.
std::optional<QUrl> pluginUrl(const QString& description)
{
  if (description.size() > 2048)
    return std::nullopt;
  const QUrl url(QUrl::fromPercentEncoding(description.toUtf8()), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty() || url.port() < 1)
    return std::nullopt;
  return url;
}

std::optional<int> portNumber(const QJsonValue& value)
{
  // The range first: casting a double outside int's range is undefined.
  const double d = value.toDouble(-1);
  if (!value.isDouble() || !(d >= 1 && d <= 65535) || d != std::floor(d))
    return std::nullopt;
  return static_cast<int>(d);
}

bool parseKillSwitchException(const QString& text, QString* address, int* port)
{
  const qsizetype colon = text.indexOf(QLatin1Char(':'));
  const QString host = colon < 0 ? text : text.left(colon);
  int p = 0;
  if (colon >= 0) {
    const QString digits = text.mid(colon + 1);
    // At most five digits, so toInt cannot overflow and 99999 is left to the range test. A leading
    // zero, an empty port and a second colon do not match.
    static const QRegularExpression number(QStringLiteral("\\A[1-9][0-9]{0,4}\\z"));
    if (!number.match(digits).hasMatch() || digits.toInt() > 65535)
      return false;
    p = digits.toInt();
  }
  if (!isValidIPv4(host))
    return false;
  if (address)
    *address = host;
  if (port)
    *port = p;
  return true;
}

namespace {

// The kill-switch fields: the switch always (without it a reader falls back to on demand), the
// exceptions and the local network only when set.
void killSwitchToJson(QJsonObject& o, bool killSwitch, const QStringList& exceptions, bool allowsLocalNetwork)
{
  o.insert("killSwitch", killSwitch);
  if (!exceptions.isEmpty())
    o.insert("killSwitchExceptions", QJsonArray::fromStringList(exceptions));
  if (allowsLocalNetwork)
    o.insert("killSwitchAllowsLocalNetwork", true);
}

// On failure exceptions may already hold the entries before the bad one, so callers must discard
// it, as both readers below do. An absent or null list is fine.
bool killSwitchFromJson(const QJsonObject& o, bool& killSwitch, QStringList& exceptions, bool& allowsLocalNetwork, QString* why)
{
  // Written before the field existed, on demand stood for the kill switch.
  killSwitch = o.value("killSwitch").toBool(o.value("onDemandEnabled").toBool());
  // Absent means false, which matches killSwitchToJson leaving the member out in that case.
  allowsLocalNetwork = o.value("killSwitchAllowsLocalNetwork").toBool();
  const QJsonValue v = o.value("killSwitchExceptions");
  if (v.isUndefined() || v.isNull())
    return true;
  if (!v.isArray() || v.toArray().size() > kMaxKillSwitchExceptions) {
    *why = QStringLiteral("killSwitchExceptions must be a list of at most %1 addresses").arg(kMaxKillSwitchExceptions);
    return false;
  }
  for (const QJsonValue& e : v.toArray()) {
    if (!e.isString() || !parseKillSwitchException(e.toString())) {
      *why = QStringLiteral("killSwitchExceptions holds something that is not an IPv4 address");
      return false;
    }
    exceptions.append(e.toString());
  }
  return true;
}

QJsonArray rulesToJson(const QList<OnDemandRule>& rules)
{
  QJsonArray a;
  for (const OnDemandRule& r : rules)
    a.append(QJsonObject{{"action", r.action}, {"interfaceType", r.interfaceType}});
  return a;
}

bool rulesFromJson(const QJsonValue& v, QList<OnDemandRule>& out, QString* why)
{
  if (v.isUndefined() || v.isNull())
    return true;
  if (!v.isArray() || v.toArray().size() > 8) {
    *why = QStringLiteral("onDemandRules must be a short list");
    return false;
  }
  for (const QJsonValue& e : v.toArray()) {
    // An element that is not an object becomes an empty one; its action is then empty too, and the
    // rule is refused. A missing interface type means "any".
    const QJsonObject o = e.toObject();
    OnDemandRule r;
    r.action = o.value("action").toString();
    r.interfaceType = o.value("interfaceType").toString(QStringLiteral("any"));
    if (!QStringList{"connect", "disconnect", "ignore"}.contains(r.action) ||
        !QStringList{"any", "wifi", "ethernet", "cellular"}.contains(r.interfaceType)) {
      *why = QStringLiteral("unknown on-demand rule");
      return false;
    }
    out.append(r);
  }
  return true;
}

QJsonObject saToJson(const SecurityAssociation& sa)
{
  return {{"encryptionAlgorithm", sa.encryptionAlgorithm},
          {"diffieHellmanGroup", sa.diffieHellmanGroup},
          {"lifetimeMinutes", sa.lifetimeMinutes}};
}

bool saFromJson(const QJsonValue& v, SecurityAssociation& sa, QString* why)
{
  if (v.isUndefined())
    return true;
  const QJsonObject o = v.toObject();
  // The current values of sa serve as fallbacks, so a partial object changes just what it names.
  // The check below runs on the merged result, so the defaults must be in the permitted sets as
  // well.
  sa.encryptionAlgorithm = o.value("encryptionAlgorithm").toString(sa.encryptionAlgorithm);
  sa.diffieHellmanGroup = o.value("diffieHellmanGroup").toInt(sa.diffieHellmanGroup);
  sa.lifetimeMinutes = o.value("lifetimeMinutes").toInt(sa.lifetimeMinutes);
  if (!QStringList{"aes128", "aes256", "aes128gcm16", "aes256gcm16"}.contains(sa.encryptionAlgorithm) ||
      !QList<int>{14, 15, 16, 19, 20, 21, 31}.contains(sa.diffieHellmanGroup) || sa.lifetimeMinutes < 10 ||
      sa.lifetimeMinutes > 1440) {
    *why = QStringLiteral("unsupported security association");
    return false;
  }
  return true;
}

// A text member that must be a string (or absent) and pass `check`.
bool text(const QJsonObject& o, const char* key, QString& out, bool (*check)(const QString&), QString* why)
{
  // Leaving out alone when the member is absent lets a reader keep the default, and lets a
  // password omitted by toJson pass without an error.
  const QJsonValue v = o.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull())
    return true;
  if (!v.isString() || !check(v.toString())) {
    *why = QStringLiteral("invalid %1").arg(QLatin1String(key));
    return false;
  }
  out = v.toString();
  return true;
}

// An unset server address is written by toJson as an empty string, so empty has to be readable
// again.
bool anyHost(const QString& h) { return h.isEmpty() || isValidHost(h); }
bool secret(const QString& s) { return isSafeText(s, 1024); }

} // namespace

QJsonObject toJson(const IPSecConfiguration& c, bool includeSecrets)
{
  QJsonObject o{{"localizedDescription", c.localizedDescription},
                {"enabled", c.enabled},
                {"onDemandRules", rulesToJson(c.onDemandRules)},
                {"onDemandEnabled", c.onDemandEnabled}};
  killSwitchToJson(o, c.killSwitch, c.killSwitchExceptions, c.killSwitchAllowsLocalNetwork);
  // Without a protocol the member is left out, and ipsecFromJson reads that back as no protocol.
  if (c.protocol) {
    const IPSecProtocol& p = *c.protocol;
    QJsonObject po{{"kind", p.kind},
                   {"username", p.username},
                   {"serverAddress", p.serverAddress},
                   {"authenticationMethod", p.authenticationMethod},
                   {"localIdentifier", p.localIdentifier},
                   {"remoteIdentifier", p.remoteIdentifier},
                   {"useExtendedAuthentication", p.useExtendedAuthentication},
                   {"disconnectOnSleep", p.disconnectOnSleep},
                   {"ikeSA", saToJson(p.ikeSA)},
                   {"childSA", saToJson(p.childSA)}};
    // Without this the result has no password or shared secret, and reading it back leaves those
    // two fields at their defaults.
    if (includeSecrets) {
      po.insert("password", p.password);
      po.insert("sharedSecret", p.sharedSecret);
    }
    o.insert("protocol", po);
  }
  return o;
}

std::optional<IPSecConfiguration> ipsecFromJson(const QJsonObject& o, QString* why)
{
  IPSecConfiguration c;
  if (!text(o, "localizedDescription", c.localizedDescription, [](const QString& s) { return isSafeText(s, 128); }, why))
    return std::nullopt;
  c.enabled = o.value("enabled").toBool();
  c.onDemandEnabled = o.value("onDemandEnabled").toBool();
  if (!rulesFromJson(o.value("onDemandRules"), c.onDemandRules, why) ||
      !killSwitchFromJson(o, c.killSwitch, c.killSwitchExceptions, c.killSwitchAllowsLocalNetwork, why))
    return std::nullopt;
  const QJsonValue pv = o.value("protocol");
  if (pv.isObject()) {
    const QJsonObject po = pv.toObject();
    IPSecProtocol p;
    p.kind = po.value("kind").toString();
    // The one protocol member that must be present: an absent kind reads as empty text and is
    // refused here.
    if (p.kind != QLatin1String("ikev2") && p.kind != QLatin1String("ikev1")) {
      *why = QStringLiteral("protocol kind must be ikev2 or ikev1");
      return std::nullopt;
    }
    if (!text(po, "username", p.username, isValidIdentifier, why) || !text(po, "password", p.password, secret, why) ||
        !text(po, "serverAddress", p.serverAddress, anyHost, why) ||
        !text(po, "sharedSecret", p.sharedSecret, secret, why) ||
        !text(po, "localIdentifier", p.localIdentifier, isValidIdentifier, why) ||
        !text(po, "remoteIdentifier", p.remoteIdentifier, isValidIdentifier, why) ||
        !text(po, "authenticationMethod", p.authenticationMethod,
              [](const QString& m) { return m == QLatin1String("sharedSecret") || m == QLatin1String("certificate"); }, why) ||
        !saFromJson(po.value("ikeSA"), p.ikeSA, why) || !saFromJson(po.value("childSA"), p.childSA, why))
      return std::nullopt;
    // True when absent, unlike the other switches here.
    p.useExtendedAuthentication = po.value("useExtendedAuthentication").toBool(true);
    p.disconnectOnSleep = po.value("disconnectOnSleep").toBool(false);
    c.protocol = p;
  } else if (!pv.isUndefined() && !pv.isNull()) {
    *why = QStringLiteral("protocol must be an object");
    return std::nullopt;
  }
  return c;
}

QJsonObject toJson(const TunnelProviderConfiguration& c)
{
  QJsonObject o{{"identifier", c.identifier},
                {"providerBundleIdentifier", c.providerBundleIdentifier},
                {"serverAddress", c.serverAddress},
                {"providerConfiguration", c.providerConfiguration},
                {"enabled", c.enabled},
                {"onDemandRules", rulesToJson(c.onDemandRules)},
                {"onDemandEnabled", c.onDemandEnabled}};
  killSwitchToJson(o, c.killSwitch, c.killSwitchExceptions, c.killSwitchAllowsLocalNetwork);
  return o;
}

std::optional<TunnelProviderConfiguration> tunnelFromJson(const QJsonObject& o, QString* why)
{
  TunnelProviderConfiguration c;
  // May be empty, because a tunnel that has not been saved yet has no identifier; the bundle name
  // needs at least one character.
  static const QRegularExpression id(QStringLiteral("\\A[A-Za-z0-9._-]{0,64}\\z"));
  static const QRegularExpression bundle(QStringLiteral("\\A[A-Za-z0-9.-]{1,128}\\z"));
  c.identifier = o.value("identifier").toString();
  c.providerBundleIdentifier = o.value("providerBundleIdentifier").toString();
  if (!id.match(c.identifier).hasMatch()) {
    *why = QStringLiteral("invalid identifier");
    return std::nullopt;
  }
  if (!bundle.match(c.providerBundleIdentifier).hasMatch()) {
    *why = QStringLiteral("invalid providerBundleIdentifier");
    return std::nullopt;
  }
  if (!text(o, "serverAddress", c.serverAddress, [](const QString& s) { return isSafeText(s, 128); }, why))
    return std::nullopt;
  const QJsonValue pc = o.value("providerConfiguration");
  // An explicit null is refused here, while ipsecFromJson treats a null protocol as absent.
  if (!pc.isUndefined() && !pc.isObject()) {
    *why = QStringLiteral("providerConfiguration must be an object");
    return std::nullopt;
  }
  c.providerConfiguration = pc.toObject();
  // Measured as compact JSON in bytes, so white space in the received text does not count against
  // the limit.
  if (QJsonDocument(c.providerConfiguration).toJson(QJsonDocument::Compact).size() > kMaxProviderConfigurationBytes) {
    *why = QStringLiteral("providerConfiguration is larger than %1 KiB").arg(kMaxProviderConfigurationBytes / 1024);
    return std::nullopt;
  }
  c.enabled = o.value("enabled").toBool();
  c.onDemandEnabled = o.value("onDemandEnabled").toBool();
  // Both helpers write into c directly; returning nullopt throws away what they had read.
  if (!rulesFromJson(o.value("onDemandRules"), c.onDemandRules, why) ||
      !killSwitchFromJson(o, c.killSwitch, c.killSwitchExceptions, c.killSwitchAllowsLocalNetwork, why))
    return std::nullopt;
  return c;
}

} // namespace vpn
