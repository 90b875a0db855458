// A byte connection as a TCP client library offers it: writes gathered in a
// write buffer that leaves in blocks of a threshold, raw and counted writes
// and reads, 32-bit integers in network byte order, and reads that wait at
// most a time-out for data. The bytes themselves come and go through two
// operations that a socket (OS/Socket.h) or a block of memory provides.
#pragma once

#include "QuorbExport.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Exception.h"
#include "Streams.h"

QUORB_BEGIN_API
namespace platform {

// Read time-outs in milliseconds; these two values are not time-outs.
inline constexpr int32_t IdTimeoutDefault = -1;   // the connection's ReadTimeout
inline constexpr int32_t IdTimeoutInfinite = -2;  // wait without limit

// A failed socket operation. LastError is the platform's code for it
// (10061 for a refused connection); the message is "Socket Error # code"
// and the system's text on a second line.
class ESocketError : public Exception {
public:
  ESocketError(int32_t lastError, std::string message) : Exception(std::move(message)), LastError(lastError) {}
  int32_t LastError;
};

// No data came within the read time-out.
class EReadTimeout : public ESocketError {
public:
  EReadTimeout() : ESocketError(10060, "Read timed out.") {}
};

// The peer closed the connection (or the bytes in memory ran out) before
// everything asked for was read.
class EConnClosedGracefully : public ESocketError {
public:
  EConnClosedGracefully() : ESocketError(0, "Connection Closed Gracefully.") {}
};

class TConnection {
public:
  TConnection() = default;
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;
  virtual ~TConnection() = default;

  // What a read given IdTimeoutDefault waits; IdTimeoutInfinite at creation.
  int32_t ReadTimeout = IdTimeoutInfinite;

  // From here on writes are collected and handed on whenever threshold bytes
  // have gathered, in blocks of threshold bytes; -1 gathers everything until
  // CloseWriteBuffer, 0 hands every write on at once.
  void OpenWriteBuffer(int32_t threshold = -1);
  // Hands on what is still collected and ends the buffering.
  void CloseWriteBuffer();
  // Drops what is collected and ends the buffering (after a failed send).
  void CancelWriteBuffer();
  bool WriteBuffering() const { return FBuffering; }

  void WriteBuffer(const void* buffer, std::size_t count);
  // Four bytes, most significant first.
  void WriteInteger(int32_t value);
  // count bytes of stream from its position (EReadError when it has fewer),
  // after the 32-bit count in network order when writeByteCount is set. The
  // bytes are read straight into the write buffer when one is open.
  void WriteStream(TStream& stream, int32_t count, bool writeByteCount);

  // Exactly count bytes; every wait for data lasts at most timeout ms
  // (EReadTimeout), a closed peer raises EConnClosedGracefully.
  void ReadBuffer(void* buffer, std::size_t count, int32_t timeout = IdTimeoutDefault);
  // Four bytes, most significant first.
  int32_t ReadInteger(int32_t timeout = IdTimeoutDefault);
  // Exactly count bytes written to stream at its position, read in chunks of
  // at most 64 KiB. The stream makes room for all of them once rather than
  // growing by doubling; the room is not written before the bytes come.
  void ReadStream(TStream& stream, int64_t count, int32_t timeout = IdTimeoutDefault);

protected:
  // Every byte, or raises.
  virtual void SendBytes(const void* buffer, std::size_t count) = 0;
  // At least one and at most count bytes; waits at most timeoutMs for the
  // first of them (negative: without limit).
  virtual std::size_t RecvBytes(void* buffer, std::size_t count, int32_t timeoutMs) = 0;

private:
  void Gather(const void* buffer, std::size_t count);
  void FlushFull();
  std::size_t Room() const;

  bool FBuffering = false;
  int32_t FThreshold = -1;
  std::vector<uint8_t> FWriteBuffer;
};

// A connection over bytes in memory: reads take from Input (at most MaxChunk
// bytes per wait when it is above 0, as a slow peer would send them) and
// raise EConnClosedGracefully at its end; what is sent is appended to Output,
// with the size of each hand-over in Sends.
class TMemoryConnection : public TConnection {
public:
  TMemoryConnection() = default;
  explicit TMemoryConnection(std::string input) : Input(std::move(input)) {}

  std::string Input;
  std::size_t InputPosition = 0;
  std::size_t MaxChunk = 0;
  std::string Output;
  std::vector<std::size_t> Sends;

protected:
  void SendBytes(const void* buffer, std::size_t count) override;
  std::size_t RecvBytes(void* buffer, std::size_t count, int32_t timeoutMs) override;
};

}  // namespace platform
QUORB_END_API
