/*
 * Implements the stream classes declared in Streams.h. TStream builds its exact-count ReadBuffer
 * and WriteBuffer, its position and size queries and CopyFrom from the three virtual primitives
 * Read, Write and Seek, so a subclass supplies only those. TMemoryStream keeps its bytes in a
 * vector and TStringStream keeps them in a std::string, each with its own position. Every change
 * to either buffer's size or reserved room goes through ChangeBuffer, which caps the size and
 * turns allocation failure into EStreamError. The base GetSize seeks to the end and back, so it
 * needs a stream that can seek from soEnd.
 */
#include "Streams.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "Format.h"

namespace platform {

namespace {

constexpr int64_t kCopyBufferSize = 0xF000;
// A memory stream refuses to grow beyond this, so that a bad size read from
// input fails as an error instead of exhausting the machine.
constexpr int64_t kMaxMemoryStreamSize = int64_t{1} << 40;

// Runs change (a resize or reserve of a memory stream's buffer) for a size
// within the limit; running out of memory is the stream's error, never
// std::bad_alloc.
template <typename Change>
void ChangeBuffer(int64_t bytes, Change change) {
  const char* const outOfMemory = "Out of memory while expanding memory stream";
  // Negative sizes are refused along with oversized ones, so the size_t cast below never turns a
  // negative value into a huge request.
  if (bytes < 0 || bytes > kMaxMemoryStreamSize) throw EStreamError(outOfMemory);
  try {
    change(static_cast<std::size_t>(bytes));
  } catch (const std::bad_alloc&) {
    throw EStreamError(outOfMemory);
  }
}

}  // namespace

// ---- TStream -------------------------------------------------------------

void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count < 0) throw EReadError(PlatformTexts::SReadError);
  auto* p = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    // Read takes an int32_t count, so a 64-bit request is split into chunks of at most INT32_MAX
    // bytes; 5,000,000,000 bytes become requests of 2,147,483,647, 2,147,483,647 and 705,032,706
    // (more if Read returns less).
    const auto chunk = static_cast<int32_t>(std::min<int64_t>(count, std::numeric_limits<int32_t>::max()));
    const int32_t n = Read(p, chunk);
    // A zero or negative return means end of data or failure, and stopping there keeps the loop
    // from spinning; a return larger than the request is refused too, since advancing by it would
    // overrun the buffer.
    if (n <= 0 || n > chunk) throw EReadError(PlatformTexts::SReadError);
    p += n;
    count -= n;
  }
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count < 0) throw EWriteError(PlatformTexts::SWriteError);
  const auto* p = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    const auto chunk = static_cast<int32_t>(std::min<int64_t>(count, std::numeric_limits<int32_t>::max()));
    const int32_t n = Write(p, chunk);
    // Same chunking and checks as ReadBuffer: a sink that accepts nothing raises EWriteError
    // instead of looping forever.
    if (n <= 0 || n > chunk) throw EWriteError(PlatformTexts::SWriteError);
    p += n;
    count -= n;
  }
}

int64_t TStream::GetPosition() { return Seek(0, soCurrent); }

void TStream::SetPosition(int64_t position) { Seek(position, soBeginning); }

// Learns the size by seeking to the end and then restores the old position, so the caller sees no
// movement.
int64_t TStream::GetSize() {
  const int64_t pos = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) {}

void TStream::Reserve(int64_t) {}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // A zero count rewinds the source and takes its whole size, so the copy starts at offset 0
  // wherever the source stood.
  if (count == 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  if (count <= 0) return 0;
  // The buffer is no larger than kCopyBufferSize and no larger than the count, so a small copy
  // allocates only what it moves.
  std::vector<uint8_t> buffer(static_cast<std::size_t>(std::min(count, kCopyBufferSize)));
  for (int64_t left = count; left > 0;) {
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(buffer.size()));
    // ReadBuffer throws when the source runs short, so a partial copy ends in EReadError rather
    // than a short return.
    source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    left -= n;
  }
  return count;
}

// ---- TMemoryStream ---------------------------------------------------------

void TMemoryStream::Grow(int64_t newSize) {
  // resize sets the size to exactly newSize, shrinking as well as growing, and zero-fills any new
  // bytes.
  ChangeBuffer(newSize, [this](std::size_t size) { FData.resize(size); });
}

void TMemoryStream::Clear() {
  // Swapping with an empty vector releases the storage, which clear() alone would keep as
  // capacity.
  std::vector<uint8_t>().swap(FData);
  FPosition = 0;
}

void TMemoryStream::SetCapacity(int64_t capacity) {
  ChangeBuffer(capacity, [this, capacity](std::size_t size) {
    // A capacity below the content first cuts the content: capacity 10 on 20 bytes keeps the first
    // 10 and moves a position past 10 back to 10.
    if (capacity < GetSize()) SetSize(capacity);
    if (capacity > Capacity()) FData.reserve(size);
    else FData.shrink_to_fit();
  });
}

void TMemoryStream::Reserve(int64_t bytes) {
  if (bytes > Capacity()) SetCapacity(bytes);
}

void TMemoryStream::LoadFromStream(TStream& stream) {
  stream.SetPosition(0);
  const int64_t count = stream.GetSize();
  SetSize(count);
  // The vector is sized first and filled in place, with no intermediate buffer; the memory
  // stream's own position is kept unless it lies beyond the new size.
  if (count > 0) stream.ReadBuffer(FData.data(), count);
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
  TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(stream);
}

void TMemoryStream::SaveToStream(TStream& stream) {
  // Writes the whole content from offset 0, whatever FPosition is; the empty check avoids passing
  // data() of an empty vector.
  if (!FData.empty()) stream.WriteBuffer(FData.data(), GetSize());
}

void TMemoryStream::SaveToFile(const std::string& fileName) {
  TFileStream stream(fileName, fmCreate);
  SaveToStream(stream);
}

int32_t TMemoryStream::Read(void* buffer, int32_t count) {
  // Seek stores any position, negative ones included, so Read must refuse them before indexing.
  if (count <= 0 || FPosition < 0) return 0;
  const int64_t available = GetSize() - FPosition;
  if (available <= 0) return 0;
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, available));
  std::memcpy(buffer, FData.data() + FPosition, static_cast<std::size_t>(n));
  FPosition += n;
  return n;
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
  int64_t end;
  // A position plus count that overflows int64_t returns 0, which WriteBuffer turns into
  // EWriteError.
  if (count <= 0 || FPosition < 0 || __builtin_add_overflow(FPosition, count, &end)) return 0;
  // Writing beyond the end grows the vector to end and zero-fills the gap: size 4, position 10, a
  // 3-byte write gives size 13 with bytes 4 to 9 zero.
  if (end > GetSize()) Grow(end);
  std::memcpy(FData.data() + FPosition, buffer, static_cast<std::size_t>(count));
  FPosition = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : GetSize();
  int64_t target;
  // Only overflow of base plus offset fails, returning -1 and leaving the position as it was;
  // negative and past-the-end targets are stored as they are.
  if (__builtin_add_overflow(base, offset, &target)) return -1;
  FPosition = target;
  return FPosition;
}

void TMemoryStream::SetSize(int64_t newSize) {
  Grow(newSize);
  if (FPosition > newSize) FPosition = newSize;
}

// ---- TStringStream ---------------------------------------------------------

std::string TStringStream::ReadString(int32_t count) {
  const int64_t available = GetSize() - FPosition;
  // Negative counts are clamped to 0; with size 10, position 7 and count 5, three bytes are
  // returned.
  const int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, available));
  std::string result = FDataString.substr(static_cast<std::size_t>(FPosition), static_cast<std::size_t>(n));
  FPosition += n;
  return result;
}

void TStringStream::WriteString(const std::string& text) {
  WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

void TStringStream::Reserve(int64_t bytes) {
  ChangeBuffer(bytes, [this](std::size_t size) { FDataString.reserve(size); });
}

std::string TStringStream::TakeDataString() {
  std::string data = std::move(FDataString);
  // A moved-from string is valid but unspecified, so clear() makes it definitely empty.
  FDataString.clear();
  FPosition = 0;
  return data;
}

void TStringStream::ReplaceDataString(std::string data) {
  FDataString = std::move(data);
  FPosition = 0;
}

int32_t TStringStream::Read(void* buffer, int32_t count) {
  const int64_t available = GetSize() - FPosition;
  if (count <= 0 || available <= 0) return 0;
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, available));
  std::memcpy(buffer, FDataString.data() + FPosition, static_cast<std::size_t>(n));
  FPosition += n;
  return n;
}

int32_t TStringStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  const int64_t end = FPosition + count;
  // The string is extended with zero characters before the copy; writing through data() of a
  // non-const std::string is allowed since C++17.
  if (end > GetSize()) SetSize(end);
  std::memcpy(FDataString.data() + FPosition, buffer, static_cast<std::size_t>(count));
  FPosition = end;
  return count;
}

int64_t TStringStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : GetSize();
  int64_t target;
  // On overflow the target saturates to 0 or to the end, and every result is then clamped into [0,
  // size]: Seek(-5, soBeginning) gives 0, and Seek(100, soCurrent) on a 20-byte string gives 20.
  if (__builtin_add_overflow(base, offset, &target)) target = offset < 0 ? 0 : GetSize();
  FPosition = std::clamp<int64_t>(target, 0, GetSize());
  return FPosition;
}

void TStringStream::SetSize(int64_t newSize) {
  ChangeBuffer(newSize, [this](std::size_t size) { FDataString.resize(size); });
  if (FPosition > newSize) FPosition = newSize;
}

}  // namespace platform
