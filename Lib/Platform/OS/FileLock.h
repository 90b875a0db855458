// An advisory lock on a file, held through an open descriptor of the lock's
// own. Two locks on the same file exclude each other whether they are taken
// in one process or in two, and the kernel drops a lock when its holder ends,
// also when the holder is killed, so no stale lock is ever left behind.
#pragma once

#include "QuorbExport.h"

#include <string>

QUORB_BEGIN_API
namespace platform {

enum class TFileLockMode {
  // Any number of shared holders at once, but no exclusive one.
  Shared,
  // One holder alone.
  Exclusive,
};

class TFileLock {
public:
  TFileLock() = default;
  // Gives up the lock.
  ~TFileLock();
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

  // Opens the file (created with mode 0600 when missing; a symbolic link is
  // refused) and takes the lock without waiting. True when this object holds
  // it now, false when another holder keeps it. A lock held before on another
  // file or in another mode is given up first. Raises EOSError when the file
  // cannot be opened or locked for any other reason.
  bool TryLock(const std::string& path, TFileLockMode mode = TFileLockMode::Exclusive);
  void Unlock();
  bool Locked() const { return FFd >= 0; }
  // The file of the lock held, "" when none.
  const std::string& Path() const { return FPath; }

private:
  int FFd = -1;
  std::string FPath;
  TFileLockMode FMode = TFileLockMode::Exclusive;
};

}  // namespace platform
QUORB_END_API
