// Framed streams over a TCP connection. A frame is
//   header        9 bytes: kind (0 plain, 1 compressed), payload size
//                 (32-bit little-endian) and a check value over both
//   byte count    32-bit, network order: the payload bytes that follow
//   payload       the stream's bytes, or their zlib stream for kind 1
//   uncompressed  32-bit, network order, only for kind 1
// The receiver reads as many payload bytes as the byte count says, never
// more than the limits allow; the header's size is only checked along with
// the rest of the header.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <string>

#include "Connection.h"
#include "Streams.h"
#include "SuperStream.h"
#include "uError.h"

QUORB_BEGIN_API

inline constexpr int32_t QbTcpHeaderSize = 9;
inline constexpr uint8_t QbTcpKindPlain = 0;
inline constexpr uint8_t QbTcpKindCompressed = 1;

struct TQuorbTcpHeader {
  uint8_t Kind = QbTcpKindPlain;
  int32_t Size = 0;
  uint32_t Check = 0;
};

// The nine bytes as they travel, and back.
void QbEncodeTcpHeader(const TQuorbTcpHeader& header, uint8_t bytes[QbTcpHeaderSize]);
TQuorbTcpHeader QbDecodeTcpHeader(const uint8_t bytes[QbTcpHeaderSize]);

// Kind and size bytes as ten upper-case hexadecimal digits.
void QbQuorbTcpHeaderFakStr(const TQuorbTcpHeader& header, std::string& text);
// The check value over kind and size; the header's own check is ignored.
uint32_t QbSignQuorbTcpHeader(const TQuorbTcpHeader& header);
// The check value when it matches the header's check; QbError 9800 otherwise.
uint32_t QbCheckQuorbTcpHeader(const TQuorbTcpHeader& header);

// Room in a frame beside one value of QbMaxValueBytes: the call around it
// with its key path and value name at their longest.
inline constexpr int32_t QbFrameRoomBytes = 1024 * 1024;
// The most a frame carries by default, compressed or not.
inline constexpr int32_t QbMaxFrameBytes = QbMaxValueBytes + QbFrameRoomBytes;

// What a received frame may claim before anything is allocated for it: the
// byte count of its payload (QbError 9801 beyond) and the uncompressed size
// of a compressed one (QbError 9802 beyond).
struct TQbFrameLimits {
  int32_t MaxByteCount = QbMaxFrameBytes;
  int32_t MaxInflatedSize = QbMaxFrameBytes;
  // Set: a frame refused for its size is first read to its end in small
  // pieces, nothing of it kept, and EQbFrameSkipped says so; the connection
  // then stands at the next frame. Unset: the rest of it is left unread.
  bool SkipOversized = false;
};

// A frame refused for its size (9801 or 9802) whose bytes were all read.
class EQbFrameSkipped : public QbError {
public:
  EQbFrameSkipped(int32_t errorNumber, std::initializer_list<TVarRec> args) : QbError(errorNumber, 2, TDeferred{}) {
    BuildFmt(args);
  }
};

// Sends the whole stream as one frame, compressed at compressionLevel when
// that is above 0 and the stream is larger than minSizeForCompression.
// Writes leave the connection in blocks of writeThreshold bytes (-1: the
// whole frame at once). byteCount receives the frame's size on the wire.
void QbIndySendStream(TConnection* connection, TStream* stream, int32_t& byteCount, int32_t writeThreshold,
                      int32_t compressionLevel, int32_t minSizeForCompression);

// Replaces the stream's content with the next frame's payload (inflated when
// compressed) and leaves its position at 0. Each read waits at most
// recvTimeout ms for data (IdTimeoutInfinite: without limit, IdTimeoutDefault:
// the connection's ReadTimeout). byteCount receives the frame's size on the
// wire. On a failure the stream may hold part of the payload.
void QbIndyRecvStream(TConnection* connection, TStream* stream, int32_t& byteCount, int32_t recvTimeout,
                      const TQbFrameLimits& limits = {});

QUORB_END_API
