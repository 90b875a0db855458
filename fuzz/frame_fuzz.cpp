// Arbitrary bytes as what a provider sends: one or more frames read from
// memory (the fuzz build takes any header check value), and each payload
// read as a creation reply. The first byte sets the frame limits small or as
// they ship. Errors are expected; crashes, hangs and memory growth are not,
// and a payload must come back alike through sending and receiving.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Classes.h"
#include "Connection.h"
#include "DOWire.h"
#include "FuzzLimits.h"
#include "FuzzUnits.h"
#include "Streams.h"
#include "SuperStream.h"
#include "uError.h"
#include "uIndy.h"

namespace {

void ReadReply(TStringStream& payload) {
  TObjStream stream(&payload, false, 0);
  try {
    QbReadCreateReply(stream);
  } catch (const Exception&) {
  }
}

// A payload that was received must travel again unchanged.
void SendAgain(TStringStream& payload, uint8_t mode) {
  TMemoryConnection connection;
  int32_t sent = 0;
  QbIndySendStream(&connection, &payload, sent, (mode & 0x10) ? 7 : -1, (mode >> 5) & 3, 16);
  TMemoryConnection back(connection.Output);
  TStringStream again;
  int32_t received = 0;
  QbIndyRecvStream(&back, &again, received, IdTimeoutInfinite);
  if (again.DataString() != payload.DataString() || sent != received) {
    std::fprintf(stderr, "a payload sent again came back different\n");
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  StartFuzzUnits(argc, argv);
  InstallInputLimits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  // A frame may inflate up to its limit; beside that, what is held grows at
  // most with the input. Each payload lives in up to four copies here
  // (received, sent again, received again, and the last frame's).
  const int64_t inflated = (mode & 0x01) ? 65536 : TQbFrameLimits().MaxInflatedSize;
  const TInputLimits budget(size, 32, (1 << 20) + 5 * inflated, (mode & 0x01) ? 500 : 8000, 2000);
  TMemoryConnection connection(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  connection.MaxChunk = (mode & 0x08) ? 3 : 0;
  TQbFrameLimits limits;
  if (mode & 0x01) {
    limits.MaxByteCount = 4096;
    limits.MaxInflatedSize = 65536;
  }
  for (int frame = 0; frame < 4; ++frame) {
    TStringStream payload;
    int32_t byteCount = 0;
    try {
      QbIndyRecvStream(&connection, &payload, byteCount, IdTimeoutInfinite, limits);
    } catch (const Exception&) {
      break;
    }
    SendAgain(payload, mode);
    ReadReply(payload);
  }
  // Every refused frame adds its error to the trace list, which a program
  // keeps for its whole run; here that would only grow.
  if (TStringList* trace = QbError::GetTraceList()) trace->Clear();
  return 0;
}
