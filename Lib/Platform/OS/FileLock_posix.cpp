#include "FileLock.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "Exception.h"
#include "Format.h"
#include "Posix.h"

namespace platform {

namespace {

// EOSError for the failed call on the lock file at path: what was done to
// which file, and the system's reason.
[[noreturn]] void RaiseLockFileError(const char* what, const std::string& path) {
  const int error = errno;
  throw EOSError(Format(what, {path}) + ": " + SysErrorMessage(error), ErrnoToWinError(error));
}

TFd OpenLockFile(const std::string& path, uint32_t newMode) {
  TFd fd(OpenRetrying(path, O_RDWR | O_CREAT | O_NOFOLLOW, static_cast<mode_t>(newMode & 0777)));
  // A lock needs no right to write, so another user's lock file serves
  // through a read-only descriptor.
  if (fd.Get() < 0 && errno == EACCES) {
    fd = TFd(OpenRetrying(path, O_RDONLY | O_NOFOLLOW));
    if (fd.Get() < 0) errno = EACCES;
  }
  if (fd.Get() < 0) RaiseLockFileError(PlatformTexts::SFOpenError, path);
  return fd;
}

// The kernel does not time a waiting lock: the lock is tried again after a
// pause that grows to a few milliseconds, so a lock given up is taken soon.
bool WaitForLock(uint32_t timeoutMs, const std::function<bool()>& take) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (take()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
}

}  // namespace

// flock, not fcntl: an fcntl lock belongs to the process, so a second lock
// of the same process on the same file would be granted at once; an flock
// belongs to the open file description, which is this object's alone.
bool TFileLock::TryLock(const std::string& path, TFileLockMode mode, uint32_t newMode) {
  if (Locked() && FPath == path && FMode == mode) return true;
  Unlock();
  TFd fd = OpenLockFile(path, newMode);
  const int operation = (mode == TFileLockMode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  if (RetryOnEintr([&] { return ::flock(fd.Get(), operation); }) != 0) {
    if (errno == EWOULDBLOCK) return false;
    RaiseLockFileError("Cannot lock file %s", path);
  }
  FFd = fd.Release();
  FPath = path;
  FMode = mode;
  return true;
}

bool TFileLock::Lock(const std::string& path, TFileLockMode mode, uint32_t timeoutMs, uint32_t newMode) {
  return WaitForLock(timeoutMs, [&] { return TryLock(path, mode, newMode); });
}

void TFileLock::Unlock() {
  if (FFd < 0) return;
  // Closing the only descriptor of the open file description releases the lock.
  TFd closing(FFd);
  FFd = -1;
  FPath.clear();
}

TFileLock::~TFileLock() { Unlock(); }

namespace {

// F_OFD_SETLK on one byte: F_WRLCK takes it, F_UNLCK gives it up.
int SetByteLock(int fd, uint64_t offset, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = 1;
  return RetryOnEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); });
}

}  // namespace

void TFileByteLocks::Open(const std::string& path) {
  if (FFd >= 0) return;
  FFd = OpenLockFile(path, 0600).Release();
}

bool TFileByteLocks::Lock(uint64_t offset, uint32_t timeoutMs) {
  if (FFd < 0 || offset > MaxOffset) RaiseLastOSError(EINVAL);
  return WaitForLock(timeoutMs, [&] {
    if (SetByteLock(FFd, offset, F_WRLCK) == 0) return true;
    if (errno != EAGAIN && errno != EACCES) RaiseLastOSError();
    return false;
  });
}

void TFileByteLocks::Unlock(uint64_t offset) {
  if (FFd >= 0 && offset <= MaxOffset) SetByteLock(FFd, offset, F_UNLCK);
}

TFileByteLocks::~TFileByteLocks() {
  // Closing the only descriptor of the open file description drops its locks.
  if (FFd >= 0) TFd closing(FFd);
}

}  // namespace platform
