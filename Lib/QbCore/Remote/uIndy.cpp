#include "uIndy.h"

#include <algorithm>
#include <array>
#include <climits>

#include "ByteOrder.h"
#include "Exception.h"
#include "Format.h"
#include "QbErrors.h"
#include "uError.h"
#include "uStreams.h"

namespace {

// The frame's parts around its payload: header and byte count, and the
// uncompressed size of a compressed payload.
constexpr int32_t kFrameHead = QbTcpHeaderSize + 4;
constexpr int32_t kSizeTrailer = 4;
// The largest payload whose frame size still fits the 32-bit byte count.
constexpr int64_t kMaxPayload = INT32_MAX - kFrameHead - kSizeTrailer;

void Check(bool condition, int line) {
  if (!condition) throw EAssertionFailed(Format("Assertion failure (Lib\\QbCore\\uIndy, line %d)", {line}));
}

// The CRC-32 register steps with the generator 0x04C11DB7, most significant
// bit first; entry i is the remainder of i shifted into the top byte.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[i] = r;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

uint32_t CrcStep(uint32_t reg, uint8_t byte) { return kCrcTable[reg >> 24] ^ (reg << 8) ^ byte; }

void SendHeader(TConnection& connection, uint8_t kind, int64_t size) {
  TQuorbTcpHeader header;
  header.Kind = kind;
  header.Size = static_cast<int32_t>(size);
  header.Check = QbSignQuorbTcpHeader(header);
  uint8_t bytes[QbTcpHeaderSize];
  QbEncodeTcpHeader(header, bytes);
  connection.WriteBuffer(bytes, sizeof bytes);
}

void CheckSendable(int64_t size) {
  if (size > kMaxPayload)
    throw EStreamError(Format("A stream of %d bytes is too large for one frame", {static_cast<long long>(size)}));
}

// Reads and drops count bytes through a small buffer of its own.
void Skip(TConnection& connection, int64_t count, int32_t timeout) {
  char buffer[16 * 1024];
  while (count > 0) {
    const int32_t piece = static_cast<int32_t>(std::min<int64_t>(count, sizeof buffer));
    connection.ReadBuffer(buffer, piece, timeout);
    count -= piece;
  }
}

// Reads the byte count, refuses it unless it lies within the limit, then
// reads that many bytes into stream; returns the count. trailer: the bytes
// that follow the payload in its frame, skipped with it when refused.
int32_t RecvPayload(TConnection& connection, TStream& stream, int32_t timeout, const TQbFrameLimits& limits,
                    int32_t trailer) {
  const int32_t count = connection.ReadInteger(timeout);
  const int32_t limit = static_cast<int32_t>(std::min<int64_t>(limits.MaxByteCount, kMaxPayload));
  if (count > limit && limits.SkipOversized) {
    Skip(connection, int64_t{count} + trailer, timeout);
    throw EQbFrameSkipped(QbErrFrameTooLarge, {count, limit});
  }
  if (count < 0 || count > limit) throw QbError::CreateFmt(QbErrFrameTooLarge, 2, {count, limit});
  connection.ReadStream(stream, count, timeout);
  return count;
}

}  // namespace

void QbEncodeTcpHeader(const TQuorbTcpHeader& header, uint8_t bytes[QbTcpHeaderSize]) {
  bytes[0] = header.Kind;
  StoreLE32(bytes + 1, static_cast<uint32_t>(header.Size));
  StoreLE32(bytes + 5, header.Check);
}

TQuorbTcpHeader QbDecodeTcpHeader(const uint8_t bytes[QbTcpHeaderSize]) {
  TQuorbTcpHeader header;
  header.Kind = bytes[0];
  header.Size = static_cast<int32_t>(LoadLE32(bytes + 1));
  header.Check = LoadLE32(bytes + 5);
  return header;
}

void QbQuorbTcpHeaderFakStr(const TQuorbTcpHeader& header, std::string& text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  uint8_t bytes[QbTcpHeaderSize];
  QbEncodeTcpHeader(header, bytes);
  text.clear();
  for (int i = 0; i < 5; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
}

uint32_t QbSignQuorbTcpHeader(const TQuorbTcpHeader& header) {
  uint8_t bytes[QbTcpHeaderSize];
  QbEncodeTcpHeader(header, bytes);
  std::string text;
  QbQuorbTcpHeaderFakStr(header, text);
  // The block is the five bytes followed by their text; four zero bytes
  // push the last of it through the register.
  uint32_t reg = 0xFFFFFFFFu;
  for (int i = 0; i < 5; ++i) reg = CrcStep(reg, bytes[i]);
  for (char c : text) reg = CrcStep(reg, static_cast<uint8_t>(c));
  for (int i = 0; i < 4; ++i) reg = CrcStep(reg, 0);
  return reg;
}

uint32_t QbCheckQuorbTcpHeader(const TQuorbTcpHeader& header) {
  const uint32_t check = QbSignQuorbTcpHeader(header);
  if (check != header.Check) throw QbError(QbErrFrameHeader, 2);
  return check;
}

void QbIndySendStream(TConnection* connection, TStream* stream, int32_t& byteCount, int32_t writeThreshold,
                      int32_t compressionLevel, int32_t minSizeForCompression) {
  Check(connection != nullptr, 172);
  Check(stream != nullptr, 173);
  Check(writeThreshold >= -1, 174);
  byteCount = 0;
  stream->SetPosition(0);
  const int64_t size = stream->Size();
  CheckSendable(size);
  const bool compress = compressionLevel > 0 && size > minSizeForCompression;
  int64_t payload = size;
  connection->OpenWriteBuffer(writeThreshold);
  try {
    if (compress) {
      TMemoryStream packed;
      QbCompressStream(*stream, packed, size, compressionLevel);
      payload = packed.Size();
      CheckSendable(payload);
      SendHeader(*connection, QbTcpKindCompressed, payload);
      packed.SetPosition(0);
      connection->WriteStream(packed, static_cast<int32_t>(payload), true);
      connection->WriteInteger(static_cast<int32_t>(size));
    } else {
      SendHeader(*connection, QbTcpKindPlain, size);
      connection->WriteStream(*stream, static_cast<int32_t>(size), true);
    }
    connection->CloseWriteBuffer();
  } catch (...) {
    connection->CancelWriteBuffer();
    throw;
  }
  byteCount = static_cast<int32_t>(kFrameHead + payload + (compress ? kSizeTrailer : 0));
}

void QbIndyRecvStream(TConnection* connection, TStream* stream, int32_t& byteCount, int32_t recvTimeout,
                      const TQbFrameLimits& limits) {
  Check(connection != nullptr, 114);
  Check(stream != nullptr, 115);
  byteCount = 0;
  uint8_t bytes[QbTcpHeaderSize];
  connection->ReadBuffer(bytes, sizeof bytes, recvTimeout);
  const TQuorbTcpHeader header = QbDecodeTcpHeader(bytes);
#ifndef QUORB_FUZZ_FRAME_UNCHECKED
  QbCheckQuorbTcpHeader(header);
#endif
  byteCount = QbTcpHeaderSize;
  stream->SetSize(0);
  stream->SetPosition(0);
  if (header.Kind == QbTcpKindCompressed) {
    TMemoryStream packed;
    const int32_t count = RecvPayload(*connection, packed, recvTimeout, limits, kSizeTrailer);
    const int32_t size = connection->ReadInteger(recvTimeout);
    // Nothing of the frame is left unread here.
    if (size > limits.MaxInflatedSize && limits.SkipOversized)
      throw EQbFrameSkipped(QbErrFrameInflatedTooLarge, {size, limits.MaxInflatedSize});
    if (size < 0 || size > limits.MaxInflatedSize)
      throw QbError::CreateFmt(QbErrFrameInflatedTooLarge, 2, {size, limits.MaxInflatedSize});
    packed.SetPosition(0);
    // A zlib stream that would inflate beyond its stated size is cut there.
    if (size > 0) QbDecompressStream(packed, *stream, size);
    byteCount += 4 + count + kSizeTrailer;
  } else {
    byteCount += 4 + RecvPayload(*connection, *stream, recvTimeout, limits, 0);
  }
  stream->SetPosition(0);
}
