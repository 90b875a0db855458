/*
 * Implements TConnection's write buffering and framing on top of the two abstract byte operations,
 * and a memory-backed connection that records its sends. FBuffering, FThreshold and FWriteBuffer
 * are shared by every write path. OpenWriteBuffer starts gathering, and CloseWriteBuffer or
 * CancelWriteBuffer ends it. With a positive threshold the buffer never exceeds the threshold,
 * because each append is capped by Room and FlushFull sends the buffer as soon as it is full.
 */
#include "Connection.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ByteOrder.h"

namespace platform {

namespace {

constexpr std::size_t kChunk = 65536;

// An example: with ReadTimeout at IdTimeoutInfinite, a timeout of IdTimeoutDefault (-1) becomes
// -2, and any negative value becomes -1, meaning no limit.
int32_t WaitLimit(int32_t timeout, int32_t connectionDefault) {
  if (timeout == IdTimeoutDefault) timeout = connectionDefault;
  return timeout < 0 ? -1 : timeout;
}

}  // namespace

void TConnection::OpenWriteBuffer(int32_t threshold) {
  FWriteBuffer.clear();
  FThreshold = threshold < 0 ? -1 : threshold;
  FBuffering = true;
}

void TConnection::CloseWriteBuffer() {
  FBuffering = false;
  if (!FWriteBuffer.empty()) {
    // The buffer is emptied first: a failed send must not leave it for the next frame.
    std::vector<uint8_t> rest;
    rest.swap(FWriteBuffer);
    SendBytes(rest.data(), rest.size());
  }
}

void TConnection::CancelWriteBuffer() {
  FBuffering = false;
  FWriteBuffer.clear();
}

std::size_t TConnection::Room() const {
  if (FThreshold < 0) return std::numeric_limits<std::size_t>::max();
  // This cannot underflow, since the buffer is flushed whenever its size reaches the threshold.
  // For example, with threshold 100, buffer 60 and a 150-byte write, Gather adds 40 and sends 100,
  // then adds 100 and sends 100, leaving 10 collected.
  return static_cast<std::size_t>(FThreshold) - FWriteBuffer.size();
}

void TConnection::FlushFull() {
  // The check for a positive threshold keeps a -1 buffer from ever flushing here.
  if (FThreshold > 0 && FWriteBuffer.size() >= static_cast<std::size_t>(FThreshold)) {
    SendBytes(FWriteBuffer.data(), FWriteBuffer.size());
    FWriteBuffer.clear();
  }
}

void TConnection::Gather(const void* buffer, std::size_t count) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    const std::size_t n = std::min(count, Room());
    FWriteBuffer.insert(FWriteBuffer.end(), p, p + n);
    FlushFull();
    p += n;
    count -= n;
  }
}

void TConnection::WriteBuffer(const void* buffer, std::size_t count) {
  if (count == 0) return;
  // With threshold 0, nothing is collected.
  if (FBuffering && FThreshold != 0)
    Gather(buffer, count);
  else
    SendBytes(buffer, count);
}

void TConnection::WriteInteger(int32_t value) {
  uint8_t bytes[4];
  StoreBE32(bytes, static_cast<uint32_t>(value));
  WriteBuffer(bytes, sizeof bytes);
}

void TConnection::WriteStream(TStream& stream, int32_t count, bool writeByteCount) {
  if (count < 0) throw EInvalidArgument("A stream of negative size cannot be written");
  if (writeByteCount) WriteInteger(count);
  std::size_t left = static_cast<std::size_t>(count);
  // Unbuffered: the data is copied through a chunk of at most 64 KiB. A zero count allocates
  // nothing and, if writeByteCount is set, sends only the four-byte count.
  if (!FBuffering || FThreshold == 0) {
    std::vector<uint8_t> chunk(std::min(left, kChunk));
    while (left > 0) {
      const std::size_t n = std::min(left, chunk.size());
      stream.ReadBuffer(chunk.data(), static_cast<int64_t>(n));
      SendBytes(chunk.data(), n);
      left -= n;
    }
    return;
  }
  // With no threshold, everything stays in memory, so room for all of it is reserved at once.
  if (FThreshold < 0) FWriteBuffer.reserve(FWriteBuffer.size() + left);
  while (left > 0) {
    const std::size_t n = std::min(left, Room());
    const std::size_t used = FWriteBuffer.size();
    FWriteBuffer.resize(used + n);
    try {
      stream.ReadBuffer(FWriteBuffer.data() + used, static_cast<int64_t>(n));
    } catch (...) {
      // Drops the zero-filled tail that the failed read never filled. Full blocks already handed
      // on during this call stay sent.
      FWriteBuffer.resize(used);
      throw;
    }
    FlushFull();
    left -= n;
  }
}

void TConnection::ReadBuffer(void* buffer, std::size_t count, int32_t timeout) {
  const int32_t limit = WaitLimit(timeout, ReadTimeout);
  auto* p = static_cast<uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < count) done += RecvBytes(p + done, count - done, limit);
}

int32_t TConnection::ReadInteger(int32_t timeout) {
  uint8_t bytes[4];
  ReadBuffer(bytes, sizeof bytes, timeout);
  return static_cast<int32_t>(LoadBE32(bytes));
}

void TConnection::ReadStream(TStream& stream, int64_t count, int32_t timeout) {
  if (count <= 0) return;
  const int32_t limit = WaitLimit(timeout, ReadTimeout);
  stream.Reserve(stream.Position() + count);
  std::vector<uint8_t> chunk(static_cast<std::size_t>(std::min<int64_t>(count, kChunk)));
  auto left = static_cast<std::size_t>(count);
  while (left > 0) {
    const std::size_t got = RecvBytes(chunk.data(), std::min(left, chunk.size()), limit);
    stream.WriteBuffer(chunk.data(), static_cast<int64_t>(got));
    left -= got;
  }
}

void TMemoryConnection::SendBytes(const void* buffer, std::size_t count) {
  Output.append(static_cast<const char*>(buffer), count);
  Sends.push_back(count);
}

// The timeout is ignored: memory data is either there or exhausted.
std::size_t TMemoryConnection::RecvBytes(void* buffer, std::size_t count, int32_t) {
  if (InputPosition >= Input.size()) throw EConnClosedGracefully();
  std::size_t n = std::min(count, Input.size() - InputPosition);
  if (MaxChunk > 0) n = std::min(n, MaxChunk);
  std::memcpy(buffer, Input.data() + InputPosition, n);
  InputPosition += n;
  return n;
}

}  // namespace platform
