// Everything a peer writes to skyhopd's socket (or a provider to its pair) goes through the frame
// reader: any byte stream, in any split, must give whole JSON objects or a clean failure. Start
// options inside a frame go through the daemon's check: whatever it accepts holds no character that
// could end or split a line of a profile.
#include "ipc/Frame.h"
#include "vpnservice/StartOptions.h"

#include <QJsonArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  ipc::FrameReader whole;
  whole.append(bytes);
  int frames = 0;
  while (auto m = whole.next()) {
    ++frames;
    const QJsonObject options = m->value("options").toObject();
    QString why;
    if (!vpn::validateStartOptions(options, &why))
      continue;
    for (const char* key : {"host", "bypass", "username", "password", "obscureKey"})
      for (const QChar c : options.value(QLatin1String(key)).toString())
        if (c.unicode() < 0x20 || c == QChar(0x7f) || c == QChar(0x85) || c == QChar(0x2028) || c == QChar(0x2029) ||
            (c == QLatin1Char(' ') && (qstrcmp(key, "host") == 0 || qstrcmp(key, "bypass") == 0)))
          __builtin_trap();
    for (const QJsonValue& plugin : options.value("plugins").toArray())
      for (const QChar c : plugin.toString())
        if (c.unicode() < 0x20 || c == QChar(0x85) || c == QChar(0x2028))
          __builtin_trap();
  }
  // The same bytes fed in small pieces must give the same frames.
  ipc::FrameReader pieces;
  int again = 0;
  for (qsizetype i = 0; i < bytes.size(); i += 3) {
    pieces.append(bytes.mid(i, 3));
    while (auto m = pieces.next())
      ++again;
  }
  if (again != frames || pieces.failed() != whole.failed())
    __builtin_trap();
  return 0;
}
