// An advisory lock on a file, held through an open descriptor of the lock's
// own. Two locks on the same file exclude each other whether they are taken
// in one process or in two, and the kernel drops a lock when its holder ends,
// also when the holder is killed, so no stale lock is ever left behind.
#pragma once

#include "QuorbExport.h"

#include <cstdint>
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

  // Opens the file (created with newMode minus the umask when missing; a
  // symbolic link is refused; read-only when another user's file allows no
  // more) and takes the lock without waiting. True when this object holds it
  // now, false when another holder keeps it. A lock held before on another
  // file or in another mode is given up first. Raises EOSError, naming the
  // file and the system's reason, when it cannot be opened or locked for any
  // other reason.
  bool TryLock(const std::string& path, TFileLockMode mode = TFileLockMode::Exclusive, uint32_t newMode = 0600);
  // TryLock, waiting for another holder to give the lock up at most
  // timeoutMs. True when this object holds it now.
  bool Lock(const std::string& path, TFileLockMode mode, uint32_t timeoutMs, uint32_t newMode = 0600);
  void Unlock();
  bool Locked() const { return FFd >= 0; }
  // The file of the lock held, "" when none.
  const std::string& Path() const { return FPath; }

private:
  int FFd = -1;
  std::string FPath;
  TFileLockMode FMode = TFileLockMode::Exclusive;
};

// Exclusive locks on single bytes of one file, so that any number of names
// share one lock file and no file is left per name. Each is held through an
// open file description of this object's own (an OFD lock): two objects
// exclude each other whether in one process or in two, and the kernel drops
// every lock of an object when its holder ends, also when it is killed.
class TFileByteLocks {
public:
  // The highest offset a lock may have.
  static constexpr uint64_t MaxOffset = (uint64_t{1} << 62) - 1;

  TFileByteLocks() = default;
  // Gives up every lock.
  ~TFileByteLocks();
  TFileByteLocks(const TFileByteLocks&) = delete;
  TFileByteLocks& operator=(const TFileByteLocks&) = delete;

  // Opens the file (created with mode 0600 when missing; a symbolic link is
  // refused). Raises EOSError when it cannot be opened.
  void Open(const std::string& path);
  bool IsOpen() const { return FFd >= 0; }
  // Takes the lock of the byte at offset (at most MaxOffset), waiting for
  // another holder to give it up at most timeoutMs. True when this object
  // holds it now. Raises EOSError for any failure but a held lock.
  bool Lock(uint64_t offset, uint32_t timeoutMs);
  void Unlock(uint64_t offset);

private:
  int FFd = -1;
};

}  // namespace platform
QUORB_END_API
