#include "FileLock.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "Exception.h"
#include "Posix.h"

namespace platform {

// flock, not fcntl: an fcntl lock belongs to the process, so a second lock
// of the same process on the same file would be granted at once; an flock
// belongs to the open file description, which is this object's alone.
bool TFileLock::TryLock(const std::string& path, TFileLockMode mode) {
  if (Locked() && FPath == path && FMode == mode) return true;
  Unlock();
  TFd fd(OpenRetrying(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  if (fd.Get() < 0) RaiseLastOSError();
  const int operation = (mode == TFileLockMode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  if (RetryOnEintr([&] { return ::flock(fd.Get(), operation); }) != 0) {
    if (errno == EWOULDBLOCK) return false;
    RaiseLastOSError();
  }
  FFd = fd.Release();
  FPath = path;
  FMode = mode;
  return true;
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
  TFd fd(OpenRetrying(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  if (fd.Get() < 0) RaiseLastOSError();
  FFd = fd.Release();
}

// The kernel does not time a waiting lock: the lock is tried again after a
// pause that grows to a few milliseconds, so a lock given up is taken soon.
bool TFileByteLocks::Lock(uint64_t offset, uint32_t timeoutMs) {
  if (FFd < 0 || offset > MaxOffset) RaiseLastOSError(EINVAL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (SetByteLock(FFd, offset, F_WRLCK) == 0) return true;
    if (errno != EAGAIN && errno != EACCES) RaiseLastOSError();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
}

void TFileByteLocks::Unlock(uint64_t offset) {
  if (FFd >= 0 && offset <= MaxOffset) SetByteLock(FFd, offset, F_UNLCK);
}

TFileByteLocks::~TFileByteLocks() {
  // Closing the only descriptor of the open file description drops its locks.
  if (FFd >= 0) TFd closing(FFd);
}

}  // namespace platform
