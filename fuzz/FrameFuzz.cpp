// Everything a peer writes to skyhopd's socket (or a provider to its pair) goes through the frame
// reader: any byte stream, in any split, must give whole JSON objects or a clean failure.
#include "ipc/Frame.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  ipc::FrameReader whole;
  whole.append(bytes);
  int frames = 0;
  while (auto m = whole.next())
    ++frames;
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
