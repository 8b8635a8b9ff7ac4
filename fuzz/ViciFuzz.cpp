// Everything charon writes to skyhopd's VICI connections goes through the packet reader and the
// message decoder: any bytes, in any split, give whole packets or a clean failure, and what decodes
// encodes back to the same bytes.
#include "Vici.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  if (auto m = vici::decodeMessage(bytes)) {
    if (vici::encodeMessage(*m) != bytes)
      __builtin_trap();
  }
  vici::PacketReader whole;
  whole.append(bytes);
  int packets = 0;
  while (auto p = whole.next())
    ++packets;
  vici::PacketReader pieces;
  int again = 0;
  for (qsizetype i = 0; i < bytes.size(); i += 5) {
    pieces.append(bytes.mid(i, 5));
    while (auto p = pieces.next())
      ++again;
  }
  if (again != packets || pieces.failed() != whole.failed())
    __builtin_trap();
  return 0;
}
