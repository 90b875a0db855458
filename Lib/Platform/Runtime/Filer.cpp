/*
 * Buffers a TStream for reading and writing tagged values: each value is one TValueType byte
 * followed by a little-endian payload, and floats use the 10-byte extended form that
 * ExtendedToBytes and BytesToExtended convert. TReader reads ahead into its buffer and keeps the
 * unread bytes between FBufPos and FBufEnd. The stream therefore stands FBufEnd - FBufPos bytes
 * beyond the reader's logical position until FlushBuffer or the destructor seeks back. TWriter
 * gathers pending bytes up to FBufPos before passing them on, and its Position counts them.
 * SkipValue walks lists, collections and their items with an explicit stack instead of recursion.
 */
#include "Filer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "ByteOrder.h"
#include "Streams.h"

namespace platform {

using namespace PlatformTexts;

namespace {

// Never returns, so the switch defaults that call it need no return value.
[[noreturn]] void ReadError(const char* text) { throw EReadError(text); }

}  // namespace

// The top two bytes hold a sign bit and a 15-bit biased exponent, and the lower eight hold a
// 64-bit significand with an explicit integer bit, all little-endian; an exponent of all ones
// marks infinity and NaN.
void ExtendedToBytes(long double value, uint8_t bytes[10]) {
  uint64_t significand = 0;
  uint32_t exponent = 0;
  // signbit keeps the sign of -0 as well.
  const bool negative = std::signbit(value);
  if (std::isnan(value)) {
    exponent = 0x7FFF;
    significand = 0xC000000000000000ull;
  } else if (std::isinf(value)) {
    exponent = 0x7FFF;
    significand = 0x8000000000000000ull;
  } else if (value != 0) {
    int e = 0;
    const long double fraction = std::frexp(std::fabs(value), &e);  // in [0.5, 1)
    // Scales the fraction to a 64-bit integer whose top bit is set: 1.0 gives fraction 0.5, e 1
    // and scaled 2^63.
    long double scaled = std::rint(std::ldexp(fraction, 64));
    if (scaled >= 0x1p64L) {  // rounding carried into a new bit
      scaled = std::ldexp(scaled, -1);
      ++e;
    }
    // Because the fraction lies in [0.5, 1), value is 1.x times 2^(e-1); for 1.0 the biased
    // exponent is 16383.
    const long biased = static_cast<long>(e) - 1 + 16383;
    // A value too large for the format is stored as infinity.
    if (biased >= 0x7FFF) {
      exponent = 0x7FFF;
      significand = 0x8000000000000000ull;
    } else if (biased <= 0) {
      // Too small for a normal number: the denormal form with exponent 0.
      significand = static_cast<uint64_t>(std::rint(std::ldexp(std::fabs(value), 16382 + 63)));
    } else {
      exponent = static_cast<uint32_t>(biased);
      significand = static_cast<uint64_t>(scaled);
    }
  }
  StoreLE64(bytes, significand);
  StoreLE16(bytes + 8, static_cast<uint16_t>(exponent | (negative ? 0x8000u : 0u)));
}

// value = significand × 2^(exponent - 16383 - 63), with exponent 0 read as 1 for denormals;
// 0x8000000000000000 with exponent 16383 gives 2^63 × 2^-63 = 1.
long double BytesToExtended(const uint8_t bytes[10]) {
  const uint64_t significand = LoadLE64(bytes);
  const uint32_t top = LoadLE16(bytes + 8);
  const bool negative = (top & 0x8000u) != 0;
  const int exponent = static_cast<int>(top & 0x7FFFu);
  long double value;
  if (exponent == 0x7FFF) {
    // Shifting out the integer bit leaves the fraction: a zero fraction means infinity, and any
    // other means NaN.
    value = (significand << 1) == 0 ? HUGE_VALL : std::nanl("");
  } else {
    const int scale = (exponent == 0 ? 1 : exponent) - 16383 - 63;
    value = std::ldexp(static_cast<long double>(significand), scale);
  }
  return negative ? -value : value;
}

// The buffer holds at least one byte, whatever size is asked for.
TFiler::TFiler(TStream* stream, int32_t bufSize)
    : FStream(stream), FBuffer(static_cast<std::size_t>(bufSize > 0 ? bufSize : 1)) {}

// --- TReader ---------------------------------------------------------------

TReader::~TReader() {
  try {
    // Gives the stream back the bytes read ahead but not consumed.
    if (FBufEnd > FBufPos) FStream->Seek(FBufPos - FBufEnd, soCurrent);
  } catch (...) {
    // A destructor must not throw; the stream then stays behind the buffer.
  }
}

int64_t TReader::Position() const { return FStream->Position() - (FBufEnd - FBufPos); }

void TReader::SetPosition(int64_t value) {
  FStream->SetPosition(value);
  // Read-ahead bytes belonged to the old position, so they are discarded.
  FBufPos = FBufEnd = 0;
}

void TReader::FlushBuffer() {
  // Afterwards the stream position equals Position().
  if (FBufEnd > FBufPos) FStream->Seek(FBufPos - FBufEnd, soCurrent);
  FBufPos = FBufEnd = 0;
}

int64_t TReader::BytesLeft() const {
  // A stream positioned past its end counts as having nothing left.
  const int64_t inStream = FStream->Size() - FStream->Position();
  return (FBufEnd - FBufPos) + (inStream > 0 ? inStream : 0);
}

void TReader::FillBuffer() {
  const int32_t got = FStream->Read(FBuffer.data(), static_cast<int32_t>(FBuffer.size()));
  // End of stream or a failed read raises EReadError; a partial fill is accepted.
  if (got <= 0) ReadError(SReadError);
  FBufPos = 0;
  FBufEnd = got;
}

void TReader::Read(void* buffer, int64_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    if (FBufPos == FBufEnd && count >= static_cast<int64_t>(FBuffer.size())) {
      // Large reads bypass the empty buffer; the positions stay the same.
      const int32_t got = FStream->Read(out, static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX)));
      if (got <= 0) ReadError(SReadError);
      out += got;
      count -= got;
      continue;
    }
    if (FBufPos == FBufEnd) FillBuffer();
    const int64_t n = std::min<int64_t>(count, FBufEnd - FBufPos);
    std::memcpy(out, FBuffer.data() + FBufPos, static_cast<std::size_t>(n));
    FBufPos += static_cast<int32_t>(n);
    out += n;
    count -= n;
  }
}

void TReader::SkipBytes(int64_t count) {
  // The count is checked against BytesLeft first, so a length taken from the file cannot seek past
  // the end.
  if (count < 0 || count > BytesLeft()) ReadError(SReadError);
  const int64_t inBuffer = std::min<int64_t>(count, FBufEnd - FBufPos);
  FBufPos += static_cast<int32_t>(inBuffer);
  // This branch runs only once the buffer is used up, so a seek relative to the stream's position
  // lands right.
  if (count > inBuffer) {
    // The rest lies in the stream behind the buffer.
    FStream->Seek(count - inBuffer, soCurrent);
    FBufPos = FBufEnd = 0;
  }
}

TValueType TReader::ReadValue() {
  uint8_t tag;
  Read(&tag, 1);
  return static_cast<TValueType>(tag);
}

TValueType TReader::NextValue() {
  const TValueType tag = ReadValue();
  --FBufPos;  // the byte just read is still in the buffer
  return tag;
}

// Accepts any of the three integer widths and sign-extends them; a vaInt8 byte 0xFF reads as -1.
int32_t TReader::ReadInteger() {
  switch (ReadValue()) {
    case vaInt8: {
      int8_t v;
      Read(&v, 1);
      return v;
    }
    case vaInt16: {
      uint8_t b[2];
      Read(b, 2);
      return static_cast<int16_t>(LoadLE16(b));
    }
    case vaInt32: {
      uint8_t b[4];
      Read(b, 4);
      return static_cast<int32_t>(LoadLE32(b));
    }
    default:
      ReadError(SInvalidPropertyValue);
  }
}

std::string TReader::ReadString() {
  int64_t length;
  // vaString carries a one-byte length of up to 255, vaLString a four-byte one.
  switch (ReadValue()) {
    case vaString: {
      uint8_t b;
      Read(&b, 1);
      length = b;
      break;
    }
    case vaLString: {
      uint8_t b[4];
      Read(b, 4);
      length = static_cast<int32_t>(LoadLE32(b));
      // The length comes from the file: no allocation beyond what it holds.
      if (length < 0 || length > BytesLeft()) ReadError(SReadError);
      break;
    }
    default:
      ReadError(SInvalidPropertyValue);
  }
  // The string is allocated only after its length has passed the checks.
  std::string result(static_cast<std::size_t>(length), '\0');
  Read(result.data(), length);
  return result;
}

// Any tag other than vaTrue reads as false, tags of other types included.
bool TReader::ReadBoolean() { return ReadValue() == vaTrue; }

long double TReader::ReadFloat() {
  // The tag is only peeked, so an integer tag reaches ReadInteger whole; ReadInteger raises for
  // any other tag.
  if (NextValue() == vaExtended) {
    ReadValue();
    uint8_t b[10];
    Read(b, 10);
    return BytesToExtended(b);
  }
  return ReadInteger();
}

// On a mismatch the wrong tag is put back and its whole value skipped, so the reader stands after
// that value when EReadError is raised.
void TReader::CheckValue(TValueType expected) {
  if (ReadValue() == expected) return;
  --FBufPos;
  SkipValue();
  ReadError(SInvalidPropertyValue);
}

void TReader::ReadListBegin() { CheckValue(vaList); }

void TReader::ReadListEnd() { CheckValue(vaNull); }

// Only peeks; the vaNull stays for ReadListEnd to consume.
bool TReader::EndOfList() { return NextValue() == vaNull; }

namespace {
// What an open container expects next while a value is skipped.
constexpr uint8_t kInList = 0;        // values up to vaNull
constexpr uint8_t kInCollection = 1;  // items up to vaNull
constexpr uint8_t kInItem = 2;        // named properties up to a zero byte
}  // namespace

// Consumes the payload that follows tag. A list or collection pushes its state instead, and
// SkipValue reads its contents.
void TReader::SkipPayload(TValueType tag, std::vector<uint8_t>& open) {
  uint8_t b[4];
  switch (tag) {
    case vaNull:
    case vaFalse:
    case vaTrue:
    case vaNil:
      return;
    case vaList:
      open.push_back(kInList);
      return;
    case vaCollection:
      open.push_back(kInCollection);
      return;
    case vaInt8:
      return SkipBytes(1);
    case vaInt16:
      return SkipBytes(2);
    case vaInt32:
    case vaSingle:
      return SkipBytes(4);
    case vaCurrency:
    case vaDate:
    case vaInt64:
      return SkipBytes(8);
    case vaExtended:
      return SkipBytes(10);
    case vaString:
    case vaIdent:
      Read(b, 1);
      // vaString and vaIdent carry a one-byte length.
      return SkipBytes(b[0]);
    case vaSet:
      // A set is a series of names with one-byte lengths, ended by a zero length.
      for (;;) {
        Read(b, 1);
        if (b[0] == 0) return;
        SkipBytes(b[0]);
      }
    case vaBinary:
    case vaLString:
    case vaWString: {
      Read(b, 4);
      const int64_t n = static_cast<int32_t>(LoadLE32(b));
      // A vaWString length counts two-byte characters.
      return SkipBytes(tag == vaWString ? n * 2 : n);
    }
  }
  // Reached only for a tag that no case above names.
  ReadError(SInvalidPropertyValue);
}

void TReader::SkipValue() {
  // Nesting is kept on a small stack of its own, so deeply nested input
  // cannot exhaust the call stack.
  std::vector<uint8_t> open;
  SkipPayload(ReadValue(), open);
  // Each step reads one element of the innermost open container.
  while (!open.empty()) {
    switch (open.back()) {
      case kInList: {
        const TValueType tag = ReadValue();
        if (tag == vaNull) open.pop_back();
        else SkipPayload(tag, open);
        break;
      }
      case kInCollection: {
        TValueType tag = ReadValue();
        if (tag == vaNull) {
          open.pop_back();
          break;
        }
        // A collection item may start with an integer order value before its vaList.
        if (tag == vaInt8 || tag == vaInt16 || tag == vaInt32) {
          SkipPayload(tag, open);
          tag = ReadValue();
        }
        if (tag != vaList) ReadError(SInvalidPropertyValue);
        // The item's named properties follow; once its zero byte is read, the collection
        // continues.
        open.push_back(kInItem);
        break;
      }
      default: {
        uint8_t nameLength;
        // A property is a name with a one-byte length followed by a value; a zero length ends the
        // item.
        Read(&nameLength, 1);
        if (nameLength == 0) {
          open.pop_back();
          break;
        }
        SkipBytes(nameLength);
        SkipPayload(ReadValue(), open);
        break;
      }
    }
  }
}

// --- TWriter ---------------------------------------------------------------

TWriter::~TWriter() {
  try {
    FlushBuffer();
  } catch (...) {
    // A destructor must not throw; see the declaration.
  }
}

int64_t TWriter::Position() const { return FStream->Position() + FBufPos; }

void TWriter::SetPosition(int64_t value) {
  // Pending bytes go out at the old position first.
  FlushBuffer();
  FStream->SetPosition(value);
}

void TWriter::FlushBuffer() {
  if (FBufPos == 0) return;
  const int32_t pending = FBufPos;
  // The count is cleared before writing, so a write that throws drops the pending bytes rather
  // than leaving them for the destructor to try again.
  FBufPos = 0;
  // The stream's own refusal: a file stream names the file and the reason.
  FStream->WriteBuffer(FBuffer.data(), pending);
}

void TWriter::Write(const void* buffer, int64_t count) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  const auto size = static_cast<int32_t>(FBuffer.size());
  // A write at least one buffer long would fill the buffer anyway.
  if (count >= size) {
    // Large writes go straight to the stream after what is pending.
    FlushBuffer();
    FStream->WriteBuffer(in, count);
    return;
  }
  while (count > 0) {
    // A full buffer is passed on before more bytes are copied in.
    if (FBufPos == size) FlushBuffer();
    const int64_t n = std::min<int64_t>(count, size - FBufPos);
    std::memcpy(FBuffer.data() + FBufPos, in, static_cast<std::size_t>(n));
    FBufPos += static_cast<int32_t>(n);
    in += n;
    count -= n;
  }
}

void TWriter::WriteValue(TValueType value) {
  const auto tag = static_cast<uint8_t>(value);
  Write(&tag, 1);
}

void TWriter::WriteInteger(int32_t value) {
  uint8_t b[4];
  // The low bytes of the little-endian value form the narrower two's-complement encoding: 200 is
  // written as vaInt16 with bytes C8 00, and -1 as vaInt8 with FF.
  StoreLE32(b, static_cast<uint32_t>(value));
  if (value >= -128 && value <= 127) {
    WriteValue(vaInt8);
    Write(b, 1);
  } else if (value >= -32768 && value <= 32767) {
    WriteValue(vaInt16);
    Write(b, 2);
  } else {
    WriteValue(vaInt32);
    Write(b, 4);
  }
}

void TWriter::WriteString(const std::string& value) {
  const auto length = static_cast<uint32_t>(value.size());
  // Strings of up to 255 bytes get the one-byte length form; longer ones get the four-byte form
  // that ReadString checks.
  if (length <= 255) {
    WriteValue(vaString);
    const auto b = static_cast<uint8_t>(length);
    Write(&b, 1);
  } else {
    WriteValue(vaLString);
    uint8_t b[4];
    StoreLE32(b, length);
    Write(b, 4);
  }
  Write(value.data(), static_cast<int64_t>(value.size()));
}

void TWriter::WriteBoolean(bool value) { WriteValue(value ? vaTrue : vaFalse); }

void TWriter::WriteFloat(long double value) {
  uint8_t b[10];
  ExtendedToBytes(value, b);
  // Floats are always written in extended form, which ReadFloat reads.
  WriteValue(vaExtended);
  Write(b, 10);
}

void TWriter::WriteListBegin() { WriteValue(vaList); }

// vaNull closes the list, as ReadListEnd and SkipValue expect.
void TWriter::WriteListEnd() { WriteValue(vaNull); }

}  // namespace platform
