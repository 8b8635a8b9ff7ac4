#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

// Reading OpenVPN's management interface: one line in, one typed message out, and the accumulation
// of the multi-line ">UPDOWN:" environment. Everything here is outside input and is bounded.
namespace ovmgmt {

struct Message {
  enum class Kind {
    Ignored,        // empty, info, or a line of no interest
    Hold,           // ">HOLD:Waiting for hold release:N"; seconds = N
    NeedAuth,       // ">PASSWORD:Need 'Auth' username/password"
    AuthFailed,     // ">PASSWORD:Verification Failed: 'Auth'"
    State,          // ">STATE:time,NAME,detail,local,remote,..."
    UpDown,         // ">UPDOWN:UP" / ">UPDOWN:DOWN"; text = UP or DOWN
    UpDownEnv,      // ">UPDOWN:ENV,name=value"; key/text
    UpDownEnvEnd,   // ">UPDOWN:ENV,END"
    PushReply,      // a log line with the pushed options; pushed = the options
    Fatal,          // ">FATAL:text"
    Log,            // ">LOG:time,flags,text"; text
    CommandSuccess, // "SUCCESS: ..."
    CommandError,   // "ERROR: ..."
  };
  Kind kind = Kind::Ignored;
  QString state;   // State: the state name (CONNECTED, RECONNECTING, EXITING, ...)
  QString detail;  // State: the reason; Fatal/Log/Command*: the text
  QString key;     // UpDownEnv
  QString text;    // UpDownEnv value, UpDown direction
  int seconds = 0; // Hold
  QStringList pushed;
};

// Lines longer than this are cut before parsing.
inline constexpr int kMaxLineLength = 8192;

Message parseLine(const QString& line);

// Quotes a value for a management command ("username ..."/"password ..."): wrapped in double quotes,
// backslash and double quote escaped. Values with line breaks must be refused before this.
QString quote(const QString& value);

// The "up" environment and the pushed options of one connection.
struct TunnelEnvironment {
  QMap<QString, QString> env;
  QStringList pushed;
};

// The tunnel network settings they describe, in skyhopd's JSON form: device, MTU, address, routes
// (a pushed redirect-gateway becomes the default route), DNS servers and search domains. `excluded`
// lists IPv4 addresses that must go around the tunnel; the server itself is added unless it is a
// loopback address (a local relay or proxy, whose real server the caller lists). An empty object
// when the environment lacks the device or the local address.
QJsonObject networkSettingsFor(const TunnelEnvironment& environment, const QStringList& excluded);

} // namespace ovmgmt
