// The platform's streams: the abstract TStream, handle and file streams with
// open and sharing modes, and the in-memory and string-backed streams.
#pragma once

#include "QuorbExport.h"

#include <cstdint>
#include <string>
#include <vector>

#include "Exception.h"
#include "Object.h"

QUORB_BEGIN_API
namespace platform {

enum TSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// File open modes: one access value combined with one sharing value.
inline constexpr uint32_t fmCreate = 0xFFFF;
inline constexpr uint32_t fmOpenRead = 0x0000;
inline constexpr uint32_t fmOpenWrite = 0x0001;
inline constexpr uint32_t fmOpenReadWrite = 0x0002;
inline constexpr uint32_t fmShareCompat = 0x0000;
inline constexpr uint32_t fmShareExclusive = 0x0010;
inline constexpr uint32_t fmShareDenyWrite = 0x0020;
inline constexpr uint32_t fmShareDenyRead = 0x0030;
inline constexpr uint32_t fmShareDenyNone = 0x0040;

class TStream : public TObject {
public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  ~TStream() override = default;

  // Up to count bytes; returns how many were read (0 at the end or on error).
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  // Returns how many bytes were written.
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // Returns the new position, or -1 when the stream cannot move there.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  // Exactly count bytes, else EReadError "Stream read error".
  virtual void ReadBuffer(void* buffer, int64_t count);
  // Exactly count bytes, else EWriteError "Stream write error".
  virtual void WriteBuffer(const void* buffer, int64_t count);

  virtual int64_t GetPosition();
  virtual void SetPosition(int64_t position);
  virtual int64_t GetSize();
  // The base stream cannot change its size and ignores the call.
  virtual void SetSize(int64_t newSize);
  // Room for the stream to grow to bytes without moving its content again;
  // the size stays. Streams that keep no room ahead ignore the call.
  virtual void Reserve(int64_t bytes);

  // Copies count bytes from source's position into this stream; a count of 0
  // copies the whole source from its start. Returns the bytes copied.
  virtual int64_t CopyFrom(TStream& source, int64_t count);

  int64_t Position() { return GetPosition(); }
  int64_t Size() { return GetSize(); }
};

// A stream over an open file descriptor, which it does not close.
class THandleStream : public TStream {
public:
  explicit THandleStream(int handle) : FHandle(handle) {}

  int Handle() const { return FHandle; }

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  // Moves to newSize and ends the file there; failure raises EOSError.
  void SetSize(int64_t newSize) override;

protected:
  int FHandle;
};

// A named file opened with an fm… mode. The sharing bits are honoured between
// programs of this system through advisory locks; an existing name is found
// without regard to case. Failure raises EFOpenError "Cannot open file %s" or,
// for fmCreate, EFCreateError "Cannot create file %s".
class TFileStream : public THandleStream {
public:
  TFileStream(const std::string& fileName, uint32_t mode);
  ~TFileStream() override;

  // Exactly count bytes, else EWriteError "Cannot write file %s. %s" with
  // the file's name and the system's reason (a full disk, a lost device).
  void WriteBuffer(const void* buffer, int64_t count) override;

  // The name as given to the constructor.
  const std::string& FileName() const { return FFileName; }

private:
  std::string FFileName;
};

// A stream held in memory; its size grows as it is written.
class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;

  void* Memory() { return FData.data(); }
  const void* Memory() const { return FData.data(); }
  void Clear();
  int64_t Capacity() const { return static_cast<int64_t>(FData.capacity()); }
  void SetCapacity(int64_t capacity);

  // Replaces the content with the whole of stream (read from its start).
  void LoadFromStream(TStream& stream);
  void LoadFromFile(const std::string& fileName);
  void SaveToStream(TStream& stream);
  void SaveToFile(const std::string& fileName);

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(FData.size()); }
  // Keeps the position unless it lies beyond the new end.
  void SetSize(int64_t newSize) override;
  void Reserve(int64_t bytes) override;

private:
  void Grow(int64_t newSize);

  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};

// A stream whose content is a byte string. Writing overwrites at the position
// and extends the string; nothing after the written range is lost.
class TStringStream : public TStream {
public:
  explicit TStringStream(std::string data = {}) : FDataString(std::move(data)) {}

  const std::string& DataString() const { return FDataString; }
  // Up to count bytes from the position.
  std::string ReadString(int32_t count);
  void WriteString(const std::string& text);

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(FDataString.size()); }
  // Keeps the position unless it lies beyond the new end.
  void SetSize(int64_t newSize) override;
  void Reserve(int64_t bytes) override;
  // Hands the content over without a copy and leaves the stream empty.
  std::string TakeDataString();
  // Takes data over as the whole content, without a copy; position 0.
  void ReplaceDataString(std::string data);

private:
  std::string FDataString;
  int64_t FPosition = 0;
};

}  // namespace platform
QUORB_END_API
