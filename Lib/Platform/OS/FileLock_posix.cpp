#include "FileLock.h"

#include <sys/file.h>

#include <cerrno>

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

}  // namespace platform
