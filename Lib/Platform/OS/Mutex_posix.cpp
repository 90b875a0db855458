#include "Mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "Exception.h"
#include "Files.h"
#include "Posix.h"

namespace platform {

namespace {

// Ownership within this process: the flock of a mutex is held through one
// descriptor per name, owned by one thread, counted per object that obtained it.
struct OwnedLock {
  int Fd = -1;
  std::thread::id Owner;
  int Count = 0;
};

// The process's mutex table, shared by all threads under its lock; made on
// first use, never by a static initialiser.
struct TMutexTable {
  std::mutex Lock;
  std::condition_variable Released;
  std::map<std::string, OwnedLock> Owned;
};

TMutexTable& Table() {
  // Never destroyed: the units' end, registered with atexit before the first
  // mutex, gives up the single-instance guard after static objects are gone.
  static TMutexTable& table = *new TMutexTable;
  return table;
}

std::string MutexFolder() {
  const std::string dir = PrivateRuntimeFolder("mutex");
  if (dir.empty()) {
    // Which folder it is and why it cannot be used, not only an error code.
    const int error = errno;
    const std::string runtime = GetEnvVar("XDG_RUNTIME_DIR");
    const std::string meant = !runtime.empty() && runtime[0] == PathDelim
                                  ? IncludeTrailingPathDelimiter(runtime) + "quorb-mutex"
                                  : "/tmp/quorb-" + std::to_string(::getuid()) + "/mutex";
    throw EOSError("The folder of the named mutexes " + meant + " cannot be used: " + SysErrorMessage(error),
                   ErrnoToWinError(error));
  }
  return dir;
}

}  // namespace

std::string NamedMutexPath(const std::string& name) { return MutexFolder() + "/" + EscapedFileName("mutex-", name); }

TNamedMutex::TNamedMutex(const std::string& name) : FName(name), FPath(NamedMutexPath(name)) {
  const int fd = OpenRetrying(FPath, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (fd < 0) RaiseLastOSError();
  close(fd);
}

TNamedMutex::~TNamedMutex() {
  if (!FOwned) return;
  std::lock_guard<std::mutex> guard(Table().Lock);
  auto it = Table().Owned.find(FPath);
  if (it != Table().Owned.end() && --it->second.Count == 0) {
    close(it->second.Fd);
    Table().Owned.erase(it);
    Table().Released.notify_all();
  }
}

bool TNamedMutex::Wait(uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeoutMs == INFINITE;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
  auto expired = [&] { return !forever && Clock::now() >= deadline; };
  int pause = 1;

  std::unique_lock<std::mutex> guard(Table().Lock);
  for (;;) {
    auto it = Table().Owned.find(FPath);
    if (it != Table().Owned.end()) {
      if (it->second.Owner == std::this_thread::get_id()) {
        if (!FOwned) {
          ++it->second.Count;
          FOwned = true;
        }
        return true;
      }
      // Another thread of this process owns it.
      if (expired()) return false;
      if (forever)
        Table().Released.wait(guard);
      else
        Table().Released.wait_until(guard, deadline);
      continue;
    }

    const int fd = OpenRetrying(FPath, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      Table().Owned[FPath] = OwnedLock{fd, std::this_thread::get_id(), 1};
      FOwned = true;
      return true;
    }
    const int error = errno;
    close(fd);
    if ((error != EWOULDBLOCK && error != EINTR) || expired()) return false;

    // Another process owns it: look again after a short, growing pause.
    guard.unlock();
    auto wake = Clock::now() + std::chrono::milliseconds(pause);
    if (!forever && wake > deadline) wake = deadline;
    std::this_thread::sleep_until(wake);
    pause = pause < 50 ? pause * 2 : 50;
    guard.lock();
  }
}

}  // namespace platform
