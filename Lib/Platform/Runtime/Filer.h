// The component-streaming filers: a reader and a writer over a stream that
// buffer the bytes and encode values as a one-byte tag and its payload
// (little-endian numbers, texts with a length in front). Raw bytes pass
// without a tag, and the filer's position can be read and set.
#pragma once

#include "QuorbExport.h"

#include <cstdint>
#include <string>
#include <vector>

#include "Exception.h"

QUORB_BEGIN_API
namespace platform {

class TStream;

enum TValueType : uint8_t {
  vaNull,
  vaList,
  vaInt8,
  vaInt16,
  vaInt32,
  vaExtended,
  vaString,
  vaIdent,
  vaFalse,
  vaTrue,
  vaBinary,
  vaSet,
  vaLString,
  vaNil,
  vaCollection,
  vaSingle,
  vaCurrency,
  vaDate,
  vaWString,
  vaInt64,
};

// The 80-bit extended float is stored as its ten bytes: the 64-bit significand
// with its explicit leading bit, then sign and 15-bit exponent (bias 16383).
// These convert explicitly, so the bytes are the same whatever the machine's
// long double is.
void ExtendedToBytes(long double value, uint8_t bytes[10]);
long double BytesToExtended(const uint8_t bytes[10]);

// The stream is not owned; the buffer size is fixed at creation.
class TFiler {
public:
  TFiler(TStream* stream, int32_t bufSize);
  virtual ~TFiler() = default;
  TFiler(const TFiler&) = delete;
  TFiler& operator=(const TFiler&) = delete;

  TStream* Stream() const { return FStream; }
  virtual int64_t Position() const = 0;
  virtual void SetPosition(int64_t value) = 0;
  virtual void FlushBuffer() = 0;

protected:
  TStream* FStream;
  std::vector<uint8_t> FBuffer;
  int32_t FBufPos = 0;
  int32_t FBufEnd = 0;
};

class TReader : public TFiler {
public:
  using TFiler::TFiler;
  // Moves the stream back to the reader's position.
  ~TReader() override;

  int64_t Position() const override;
  void SetPosition(int64_t value) override;
  void FlushBuffer() override;

  // Exactly count raw bytes; "Stream read error" when the stream ends first.
  void Read(void* buffer, int64_t count);

  TValueType ReadValue();
  // The next tag without consuming it.
  TValueType NextValue();
  // Skips the whole value that starts at the next tag, lists and collections
  // up to their end marker.
  void SkipValue();

  int32_t ReadInteger();
  std::string ReadString();
  bool ReadBoolean();
  long double ReadFloat();
  void ReadListBegin();
  void ReadListEnd();
  bool EndOfList();

  // Bytes that can still be read: the rest of the buffer and of the stream.
  // Counts read from the data are checked against it before anything is
  // allocated for them.
  int64_t BytesLeft() const;

private:
  void FillBuffer();
  void CheckValue(TValueType expected);
  void SkipBytes(int64_t count);
  void SkipPayload(TValueType tag, std::vector<uint8_t>& open);
};

class TWriter : public TFiler {
public:
  using TFiler::TFiler;
  // Writes what is still buffered; a failure here is lost, so callers that
  // need to know call FlushBuffer first.
  ~TWriter() override;

  int64_t Position() const override;
  // Writes pending bytes first, then moves the stream.
  void SetPosition(int64_t value) override;
  void FlushBuffer() override;

  void Write(const void* buffer, int64_t count);

  void WriteValue(TValueType value);
  void WriteInteger(int32_t value);
  void WriteString(const std::string& value);
  void WriteBoolean(bool value);
  void WriteFloat(long double value);
  void WriteListBegin();
  void WriteListEnd();
};

}  // namespace platform
QUORB_END_API
