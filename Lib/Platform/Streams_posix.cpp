/*
 * Streams over POSIX files and memory. TStream's ReadBuffer, WriteBuffer, GetSize and CopyFrom are
 * built only on the virtual Read, Write and Seek, so each subclass supplies those three and
 * inherits the rest. THandleStream wraps a file descriptor, and TFileStream opens one and emulates
 * the platform's sharing modes with non-blocking flock locks, so a conflicting opener fails at
 * once instead of waiting. TMemoryStream and TStringStream keep their bytes in a vector and a
 * string, and both refuse sizes beyond kMaxMemoryStreamSize. The memory stream lets its position
 * run past the end, while the string stream clamps it.
 */
#include "Streams.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "Files.h"
#include "Format.h"
#include "PosixFile.h"

namespace {

// Upper bound for CopyFrom's buffer; shorter copies allocate only their count.
constexpr int64_t kCopyBufferSize = 0xF000;
// A memory stream refuses to grow beyond this, so that a bad size read from
// input fails as an error instead of exhausting the machine.
constexpr int64_t kMaxMemoryStreamSize = int64_t{1} << 40;

// Non-blocking: a lock held elsewhere that conflicts makes this return false at once. Only an
// interrupted call is retried.
bool LockRetrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Keeps the errno of the step that failed, so that close's own outcome does not replace it.
void CloseKeepingErrno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

// The lock that stands for a sharing mode. Every opener holds one: a shared
// lock when it lets others read, and also write unless it writes itself;
// an exclusive lock when it denies others reading, or denies writing while it
// writes. Compatibility mode denies all sharing, as it does on the platform.
bool LockForSharing(int fd, uint32_t access, uint32_t share) {
  // Example: two readers opening with fmShareDenyWrite both take LOCK_SH and coexist. A writer
  // asking for fmShareDenyWrite takes LOCK_EX and conflicts with both. Exclusive, deny-read and
  // compatibility modes all fall to the default.
  switch (share) {
    case fmShareDenyNone:
      return LockRetrying(fd, LOCK_SH);
    case fmShareDenyWrite:
      return LockRetrying(fd, access == fmOpenRead ? LOCK_SH : LOCK_EX);
    default:
      return LockRetrying(fd, LOCK_EX);
  }
}

}  // namespace

// ---- TStream -------------------------------------------------------------

void TStream::ReadBuffer(void* buffer, int64_t count) {
  // Either all count bytes arrive or EReadError is raised. A Read of 0 (end of data or failure) or
  // one above the chunk stops the loop.
  if (count < 0) throw EReadError(PlatformTexts::SReadError);
  auto* p = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    // Read takes int32_t, so larger counts go in pieces: 3 GiB starts with a 2147483647-byte
    // chunk.
    const auto chunk = static_cast<int32_t>(std::min<int64_t>(count, std::numeric_limits<int32_t>::max()));
    const int32_t n = Read(p, chunk);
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
    if (n <= 0 || n > chunk) throw EWriteError(PlatformTexts::SWriteError);
    p += n;
    count -= n;
  }
}

int64_t TStream::GetPosition() { return Seek(0, soCurrent); }

void TStream::SetPosition(int64_t position) { Seek(position, soBeginning); }

// Moves to the end and back, so the position is unchanged afterwards.
int64_t TStream::GetSize() {
  const int64_t pos = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

// The base stream ignores resizing; subclasses that can resize override this.
void TStream::SetSize(int64_t) {}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // A count of 0 means the whole source from its start, so the source is rewound first. A negative
  // count copies nothing and returns 0.
  if (count == 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  if (count <= 0) return 0;
  std::vector<uint8_t> buffer(static_cast<std::size_t>(std::min(count, kCopyBufferSize)));
  for (int64_t left = count; left > 0;) {
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(buffer.size()));
    source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    left -= n;
  }
  return count;
}

// ---- THandleStream ---------------------------------------------------------

int32_t THandleStream::Read(void* buffer, int32_t count) {
  // A failed read returns 0, which ReadBuffer reports as a read error. A short read is returned as
  // it is.
  if (count <= 0) return 0;
  ssize_t n;
  do {
    n = ::read(FHandle, buffer, static_cast<std::size_t>(count));
  } while (n < 0 && errno == EINTR);
  return n < 0 ? 0 : static_cast<int32_t>(n);
}

// Returns the bytes written before a failure or a zero write. WriteBuffer calls again for the
// rest, and a later 0 becomes EWriteError.
int32_t THandleStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  int32_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(FHandle, p + done, static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
  // On failure lseek's -1 is passed back unchanged.
  return static_cast<int64_t>(::lseek(FHandle, static_cast<off_t>(offset), whence));
}

void THandleStream::SetSize(int64_t newSize) {
  // The seek before truncating leaves the position at the new end.
  if (newSize < 0) RaiseLastOSError(EINVAL);
  Seek(newSize, soBeginning);
  int rc;
  do {
    rc = ::ftruncate(FHandle, static_cast<off_t>(newSize));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) RaiseLastOSError();
}

// ---- TFileStream -----------------------------------------------------------

TFileStream::TFileStream(const std::string& fileName, uint32_t mode) : THandleStream(-1), FFileName(fileName) {
  // A name that does not resolve to a path gives an empty path, and opening then fails.
  const std::string path = ResolvePath(fileName);
  if (mode == fmCreate) {
    // Truncate only once the lock is held, so that a file in use elsewhere
    // keeps its content when creation is refused.
    const int fd = path.empty() ? -1 : OpenRetrying(path, O_RDWR | O_CREAT, 0666);
    if (fd < 0) throw EFCreateError(Format(PlatformTexts::SFCreateError, {fileName}));
    // Creation always wants an exclusive lock, whatever sharing bits the caller would pass, so any
    // other opener refuses it.
    int rc = LockRetrying(fd, LOCK_EX) ? 0 : -1;
    if (rc == 0) {
      do {
        rc = ::ftruncate(fd, 0);
      } while (rc != 0 && errno == EINTR);
    }
    if (rc != 0) {
      CloseKeepingErrno(fd);
      throw EFCreateError(Format(PlatformTexts::SFCreateError, {fileName}));
    }
    FHandle = fd;
    return;
  }

  // The low nibble is the access and the next one the sharing mode; any bit above 0xFF makes the
  // mode invalid. Example: fmOpenRead | fmShareDenyWrite splits into those two parts.
  const uint32_t access = mode & 0x0F;
  const uint32_t share = mode & 0xF0;
  const int flags = access == fmOpenRead ? O_RDONLY : access == fmOpenWrite ? O_WRONLY : O_RDWR;
  const bool validMode = access <= fmOpenReadWrite && share <= fmShareDenyNone && (mode & ~0xFFu) == 0;
  const int fd = validMode && !path.empty() ? OpenRetrying(path, flags) : -1;
  if (fd < 0) throw EFOpenError(Format(PlatformTexts::SFOpenError, {fileName}));
  struct stat st;
  // A directory opens for reading on POSIX, so it is refused here explicitly.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || !LockForSharing(fd, access, share)) {
    CloseKeepingErrno(fd);
    throw EFOpenError(Format(PlatformTexts::SFOpenError, {fileName}));
  }
  FHandle = fd;
}

TFileStream::~TFileStream() {
  // Closing the descriptor also releases its flock lock.
  if (FHandle >= 0) ::close(FHandle);
}

// ---- TMemoryStream ---------------------------------------------------------

void TMemoryStream::Grow(int64_t newSize) {
  // resize zero-fills new bytes, and shrinking also goes through here. The cap turns a bad size
  // into EStreamError.
  if (newSize < 0 || newSize > kMaxMemoryStreamSize)
    throw EStreamError("Out of memory while expanding memory stream");
  try {
    FData.resize(static_cast<std::size_t>(newSize));
  } catch (const std::bad_alloc&) {
    throw EStreamError("Out of memory while expanding memory stream");
  }
}

void TMemoryStream::Clear() {
  // Swapping with an empty vector frees the memory, which clear alone would keep.
  std::vector<uint8_t>().swap(FData);
  FPosition = 0;
}

void TMemoryStream::SetCapacity(int64_t capacity) {
  if (capacity < 0 || capacity > kMaxMemoryStreamSize)
    throw EStreamError("Out of memory while expanding memory stream");
  // A capacity below the size truncates the data first; shrink_to_fit is only a request.
  if (capacity < GetSize()) SetSize(capacity);
  try {
    if (capacity > Capacity()) FData.reserve(static_cast<std::size_t>(capacity));
    else FData.shrink_to_fit();
  } catch (const std::bad_alloc&) {
    throw EStreamError("Out of memory while expanding memory stream");
  }
}

void TMemoryStream::LoadFromStream(TStream& stream) {
  stream.SetPosition(0);
  const int64_t count = stream.GetSize();
  SetSize(count);
  if (count > 0) stream.ReadBuffer(FData.data(), count);
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
  TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(stream);
}

void TMemoryStream::SaveToStream(TStream& stream) {
  // Writes the whole content whatever the position, and leaves the position alone.
  if (!FData.empty()) stream.WriteBuffer(FData.data(), GetSize());
}

void TMemoryStream::SaveToFile(const std::string& fileName) {
  TFileStream stream(fileName, fmCreate);
  SaveToStream(stream);
}

int32_t TMemoryStream::Read(void* buffer, int32_t count) {
  // Seek does not clamp, so a position past the end or below zero reads nothing.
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
  // The sum is checked for overflow; writing past the end grows the data, and the gap is
  // zero-filled.
  if (count <= 0 || FPosition < 0 || __builtin_add_overflow(FPosition, count, &end)) return 0;
  if (end > GetSize()) Grow(end);
  std::memcpy(FData.data() + FPosition, buffer, static_cast<std::size_t>(count));
  FPosition = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  // The target is not clamped: it may be negative or past the end. On overflow -1 is returned and
  // the position is kept.
  const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : GetSize();
  int64_t target;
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
  // A negative count or a position past the end yields the empty text.
  const int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, available));
  std::string result = FDataString.substr(static_cast<std::size_t>(FPosition), static_cast<std::size_t>(n));
  FPosition += n;
  return result;
}

void TStringStream::WriteString(const std::string& text) {
  WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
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
  // Growing goes through SetSize, so the same size cap and zero-filled gap apply.
  const int64_t end = FPosition + count;
  if (end > GetSize()) SetSize(end);
  std::memcpy(FDataString.data() + FPosition, buffer, static_cast<std::size_t>(count));
  FPosition = end;
  return count;
}

int64_t TStringStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : GetSize();
  int64_t target;
  // Unlike the memory stream, an overflowing sum saturates to 0 or the end, and every target is
  // clamped into 0..size.
  if (__builtin_add_overflow(base, offset, &target)) target = offset < 0 ? 0 : GetSize();
  FPosition = std::clamp<int64_t>(target, 0, GetSize());
  return FPosition;
}

void TStringStream::SetSize(int64_t newSize) {
  if (newSize < 0 || newSize > kMaxMemoryStreamSize)
    throw EStreamError("Out of memory while expanding memory stream");
  try {
    FDataString.resize(static_cast<std::size_t>(newSize));
  } catch (const std::bad_alloc&) {
    throw EStreamError("Out of memory while expanding memory stream");
  }
  if (FPosition > newSize) FPosition = newSize;
}
