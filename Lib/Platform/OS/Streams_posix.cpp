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
#include "Posix.h"

namespace platform {

namespace {

bool LockRetrying(int fd, int operation) {
  const int rc = RetryOnEintr([&] { return ::flock(fd, operation | LOCK_NB); });
  return rc == 0;
}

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
  switch (share) {
    case fmShareDenyNone:
      return LockRetrying(fd, LOCK_SH);
    case fmShareDenyWrite:
      return LockRetrying(fd, access == fmOpenRead ? LOCK_SH : LOCK_EX);
    default:
      return LockRetrying(fd, LOCK_EX);
  }
}

// Writes until all count bytes are written or the system refuses; returns
// the bytes written, and in error the reason of a refusal.
int32_t WriteAll(int fd, const void* buffer, int32_t count, int& error) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  int32_t done = 0;
  error = 0;
  while (done < count) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd, p + done, static_cast<std::size_t>(count - done)); });
    if (n <= 0) {
      // A write that takes nothing of a file without saying why is a device's fault.
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<int32_t>(n);
  }
  return done;
}

}  // namespace

// ---- THandleStream ---------------------------------------------------------

int32_t THandleStream::Read(void* buffer, int32_t count) {
  if (count <= 0) return 0;
  const ssize_t n = RetryOnEintr([&] { return ::read(FHandle, buffer, static_cast<std::size_t>(count)); });
  return n < 0 ? 0 : static_cast<int32_t>(n);
}

int32_t THandleStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  int error = 0;
  return WriteAll(FHandle, buffer, count, error);
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
  return static_cast<int64_t>(::lseek(FHandle, static_cast<off_t>(offset), whence));
}

void THandleStream::SetSize(int64_t newSize) {
  if (newSize < 0) RaiseLastOSError(EINVAL);
  Seek(newSize, soBeginning);
  const int rc = RetryOnEintr([&] { return ::ftruncate(FHandle, static_cast<off_t>(newSize)); });
  if (rc != 0) RaiseLastOSError();
}

// ---- TFileStream -----------------------------------------------------------

TFileStream::TFileStream(const std::string& fileName, uint32_t mode) : THandleStream(-1), FFileName(fileName) {
  const std::string path = ResolvePath(fileName);
  if (mode == fmCreate) {
    // Truncate only once the lock is held, so that a file in use elsewhere
    // keeps its content when creation is refused.
    const int fd = path.empty() ? -1 : OpenRetrying(path, O_RDWR | O_CREAT, 0666);
    if (fd < 0) {
      const int error = path.empty() ? ENOENT : errno;
      throw WithSystemError(EFCreateError(Format(PlatformTexts::SFCreateError, {fileName})), error);
    }
    int rc = LockRetrying(fd, LOCK_EX) ? 0 : -1;
    if (rc == 0) rc = RetryOnEintr([&] { return ::ftruncate(fd, 0); });
    if (rc != 0) {
      CloseKeepingErrno(fd);
      throw WithSystemError(EFCreateError(Format(PlatformTexts::SFCreateError, {fileName})), errno);
    }
    FHandle = fd;
    return;
  }

  const uint32_t access = mode & 0x0F;
  const uint32_t share = mode & 0xF0;
  const int flags = access == fmOpenRead ? O_RDONLY : access == fmOpenWrite ? O_WRONLY : O_RDWR;
  const bool validMode = access <= fmOpenReadWrite && share <= fmShareDenyNone && (mode & ~0xFFu) == 0;
  const int fd = validMode && !path.empty() ? OpenRetrying(path, flags) : -1;
  if (fd < 0) {
    const int error = !validMode ? EINVAL : path.empty() ? ENOENT : errno;
    throw WithSystemError(EFOpenError(Format(PlatformTexts::SFOpenError, {fileName})), error);
  }
  struct stat st;
  int error = ::fstat(fd, &st) != 0 ? errno : 0;
  if (error == 0 && S_ISDIR(st.st_mode)) error = EISDIR;
  if (error == 0 && !LockForSharing(fd, access, share)) error = errno;
  if (error != 0) {
    ::close(fd);
    throw WithSystemError(EFOpenError(Format(PlatformTexts::SFOpenError, {fileName})), error);
  }
  FHandle = fd;
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

void TFileStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count < 0) throw EWriteError(PlatformTexts::SWriteError);
  const auto* p = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    const auto chunk = static_cast<int32_t>(std::min<int64_t>(count, std::numeric_limits<int32_t>::max()));
    int error = 0;
    if (WriteAll(FHandle, p, chunk, error) != chunk)
      throw EWriteError(Format(PlatformTexts::SFWriteError, {FFileName, SysErrorMessage(error)}));
    p += chunk;
    count -= chunk;
  }
}

}  // namespace platform
