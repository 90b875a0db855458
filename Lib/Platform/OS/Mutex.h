// Named mutexes shared between processes of one user. A mutex is a lock file
// in the user's private runtime folder ($XDG_RUNTIME_DIR/quorb-mutex/, else
// /tmp/quorb-<uid>/mutex/); its owner holds an flock on it, which the kernel
// drops when the owning process ends. Names are case-sensitive, like the
// platform's object names, and any text is allowed.
#pragma once

#include "QuorbExport.h"

#include <cstdint>
#include <string>

#include "Exception.h"

QUORB_BEGIN_API
namespace platform {

inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;

class TNamedMutex {
public:
  // Creates the mutex or opens the existing one of that name; raises EOSError
  // when the runtime folder or the lock file cannot be used.
  explicit TNamedMutex(const std::string& name);
  // Gives up ownership held through this object.
  ~TNamedMutex();
  TNamedMutex(const TNamedMutex&) = delete;
  TNamedMutex& operator=(const TNamedMutex&) = delete;

  const std::string& Name() const { return FName; }
  // Waits up to timeoutMs (INFINITE: without limit, 0: test only) for
  // ownership; true when it was obtained. A thread that owns the mutex obtains
  // it again at once, through this or any other object of the same name.
  // Ownership lasts until the object that obtained it is destroyed or the
  // process ends.
  bool Wait(uint32_t timeoutMs);
  bool Owned() const { return FOwned; }

private:
  std::string FName;
  std::string FPath;
  bool FOwned = false;
};

// The lock file that stands for a mutex name (for diagnostics and tests).
std::string NamedMutexPath(const std::string& name);

}  // namespace platform
QUORB_END_API
