/*
 * Starts child processes with posix_spawn and waits for them with waitpid, and also covers helper
 * commands, services, process paths and heap tuning. Every spawn builds a SpawnSetup, which resets
 * signal handling in the child and closes descriptors above 2. Each caller then adds its own
 * redirections or flags. CreateProcess splits a command line with SplitCommandLine and locates the
 * program with FindProgram before spawning it. Children are reaped either by WaitForProcess, which
 * blocks, or by CloseProcess, which leaves the wait to a detached thread. Service and reboot
 * requests run systemctl through RunCommand, which polls with a time limit.
 */
#include "Process.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Files.h"
#include "Posix.h"

extern char** environ;

namespace platform {

namespace {

// systemctl and the restart command are waited for at most this long; a
// command that takes longer is killed and counts as failed.
constexpr int kCommandTimeoutMs = 30000;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// True only for a regular file the caller may execute. A directory with execute rights fails
// S_ISREG, and a missing file fails stat.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A relative path is joined onto the current folder as it is at the moment of the call. No "." or
// ".." parts are removed here.
std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return IncludeTrailingPathDelimiter(GetCurrentDir()) + path;
}

// The file that the first argument names: with a folder it is resolved
// without regard to case; a bare name is looked for in the current folder,
// then in the folders of PATH. Empty when nothing executable is found.
std::string FindProgram(const std::string& program) {
  if (program.empty()) return "";
  if (program.find('/') != std::string::npos) return AbsolutePath(ResolvePath(program));
  std::vector<std::string> folders{GetCurrentDir()};
  const char* pathVar = std::getenv("PATH");
  // Without PATH, a fixed list of three system folders is searched.
  const std::string path = pathVar ? pathVar : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The <= lets a trailing ':' end the loop cleanly. Empty entries are dropped rather than meaning
  // the current folder, which is already first in the list. Example: "/a::/b" yields /a and /b.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) folders.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  // The first executable match wins, so a program in the current folder shadows one of the same
  // name on PATH.
  for (const auto& folder : folders) {
    const std::string candidate = AbsolutePath(ResolvePath(IncludeTrailingPathDelimiter(folder) + program));
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

// Owns the attribute and file-action objects for one posix_spawn call. Copying is deleted because
// the destructor destroys both. Callers add their own file actions or flags after construction.
class SpawnSetup {
public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&Actions);
    posix_spawnattr_init(&Attr);
    // The child starts with default signal handling and an empty mask,
    // whatever the caller has ignored or blocked.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&Attr, &all);
    posix_spawnattr_setsigmask(&Attr, &none);
    posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Only the standard handles are passed on.
    posix_spawn_file_actions_addclosefrom_np(&Actions, 3);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t Actions;
  posix_spawnattr_t Attr;
};

// The pointers point into the buffers of args, so args must outlive the result and must not change
// size. The trailing null ends the array as exec requires.
std::vector<char*> ArgvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Returns the result of waitpid: the pid once the child has ended, 0 under WNOHANG while it still
// runs, and negative on failure.
int WaitPid(pid_t pid, int options, int& status) {
  const int r = RetryOnEintr([&] { return ::waitpid(pid, &status, options); });
  return r;
}

// Runs a helper command with a bounded wait; true when it ended with code 0.
bool RunCommand(std::vector<std::string> args, bool quiet) {
  SpawnSetup setup;
  if (quiet) {
    posix_spawn_file_actions_addopen(&setup.Actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.Actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv = ArgvOf(args);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &setup.Actions, &setup.Attr, argv.data(), environ) != 0) return false;
  int status = 0;
  // Polls every 10 ms instead of blocking, so the time limit can be enforced. waited counts only
  // the sleeps, which gives about 3000 polls before the kill.
  for (int waited = 0;; waited += 10) {
    const int r = WaitPid(pid, WNOHANG, status);
    if (r == pid) break;
    if (r < 0) return false;
    if (waited >= kCommandTimeoutMs) {
      // The child is reaped after SIGKILL so that it does not remain a zombie.
      kill(pid, SIGKILL);
      WaitPid(pid, 0, status);
      return false;
    }
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  // A command killed by a signal, or one that exits with a non-zero code, counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// The first token treats backslashes as plain characters. Later tokens apply the backslash and
// quote rules below, and blanks outside quotes separate arguments.
std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = commandLine.size();
  while (i < n && IsBlank(commandLine[i])) ++i;
  // A line that is empty or holds only blanks yields an empty list, which CreateProcess reports as
  // EINVAL.
  if (i >= n) return args;

  // The program name: quotes group, backslashes are plain characters.
  {
    std::string arg;
    bool inQuote = false;
    for (; i < n; ++i) {
      const char c = commandLine[i];
      if (c == '"') {
        inQuote = !inQuote;
      } else if (!inQuote && IsBlank(c)) {
        break;
      } else {
        arg += c;
      }
    }
    args.push_back(std::move(arg));
  }

  for (;;) {
    while (i < n && IsBlank(commandLine[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool inQuote = false;
    while (i < n) {
      size_t slashes = 0;
      while (i < n && commandLine[i] == '\\') {
        ++slashes;
        ++i;
      }
      // Backslashes before a quote are halved. An odd count also makes the quote literal, while an
      // even count lets it toggle quoting. Example: three backslashes and a quote give one
      // backslash and a literal quote; two backslashes give one backslash and a toggle.
      if (i < n && commandLine[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
          ++i;
        } else if (inQuote && i + 1 < n && commandLine[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          inQuote = !inQuote;
          ++i;
        }
        continue;
      }
      // Backslashes not followed by a quote are kept exactly as written.
      arg.append(slashes, '\\');
      if (i >= n || (!inQuote && IsBlank(commandLine[i]))) break;
      arg += commandLine[i++];
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// Pid is cleared first, so a failed call leaves 0, which WaitForProcess and CloseProcess treat as
// no process. Errors are reported through errno.
bool CreateProcess(const std::string& commandLine, const std::string& currentDir, TProcessInfo& info) {
  info.Pid = 0;
  std::vector<std::string> args = SplitCommandLine(commandLine);
  if (args.empty()) {
    errno = EINVAL;
    return false;
  }
  // The program is located relative to the caller's current folder, not currentDir, because the
  // change of folder happens only in the child.
  const std::string program = FindProgram(args[0]);
  if (program.empty()) {
    errno = ENOENT;
    return false;
  }
  SpawnSetup setup;
  std::string dir;
  if (!currentDir.empty()) {
    dir = AbsolutePath(ResolvePath(currentDir));
    posix_spawn_file_actions_addchdir_np(&setup.Actions, dir.c_str());
  }
  std::vector<char*> argv = ArgvOf(args);
  pid_t pid;
  // posix_spawn reports a failed chdir or exec in the child as its result,
  // so success means that the program is running.
  const int rc = posix_spawn(&pid, program.c_str(), &setup.Actions, &setup.Attr, argv.data(), environ);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  info.Pid = pid;
  return true;
}

// A failing getrlimit, an unlimited value or a value above the int32 range all give INT32_MAX.
int32_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT32_MAX)
    return INT32_MAX;
  return static_cast<int32_t>(limit.rlim_cur);
}

// The child gets a new session, so it is detached from the caller's terminal. stdin and stdout are
// /dev/null, and stderr appends to logFile, which is created with mode 0600 if missing.
// posix_spawn does no PATH search, so args[0] must be a path.
bool StartDetachedProcess(std::vector<std::string> args, const std::string& logFile) {
  if (args.empty()) {
    errno = EINVAL;
    return false;
  }
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.Actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.Actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  short flags = 0;
  // The flags are read back and combined so that the signal flags set by SpawnSetup are kept.
  posix_spawnattr_getflags(&setup.Attr, &flags);
  posix_spawnattr_setflags(&setup.Attr, static_cast<short>(flags | POSIX_SPAWN_SETSID));
  std::vector<char*> argv = ArgvOf(args);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &setup.Actions, &setup.Attr, argv.data(), environ);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  TProcessInfo info;
  info.Pid = pid;
  // Passing the pid to CloseProcess reaps the child in the background when it ends, so the caller
  // never waits.
  CloseProcess(info);
  return true;
}

// Returns the raw waitpid status, or -1 when there is no process or the wait fails. Pid is cleared
// either way, so a second call returns -1.
int WaitForProcess(TProcessInfo& info) {
  if (info.Pid <= 0) return -1;
  int status = 0;
  const int r = WaitPid(info.Pid, 0, status);
  info.Pid = 0;
  return r < 0 ? -1 : status;
}

// Pid is cleared before the thread starts, so the same child cannot be waited on twice. The
// detached thread blocks until the child ends.
void CloseProcess(TProcessInfo& info) {
  if (info.Pid <= 0) return;
  const pid_t pid = info.Pid;
  info.Pid = 0;
  std::thread([pid] {
    int status;
    WaitPid(pid, 0, status);
  }).detach();
}

void WaitForInputIdle(const TProcessInfo&) {}

// stdio buffers are flushed here because _exit skips atexit handlers and static destructors.
void ExitProcess(uint32_t exitCode) {
  std::fflush(nullptr);
  ::_exit(static_cast<int>(exitCode));
}

// A non-empty QUORB_REBOOT_COMMAND replaces systemctl reboot and runs through /bin/sh -c. Its
// output is not silenced.
bool ExitWindowsReboot() {
  if (const char* cmd = std::getenv("QUORB_REBOOT_COMMAND"); cmd && *cmd)
    return RunCommand({"/bin/sh", "-c", cmd}, false);
  return RunCommand({"systemctl", "reboot"}, false);
}

bool StartService(const std::string& name) {
  // A name that starts with '-' is refused so that systemctl cannot read it as an option.
  if (name.empty() || name[0] == '-') return false;
  // systemctl accepts a start of a running unit; the service manager refuses
  // it, and callers rely on that answer.
  if (IsServiceRunning(name)) return false;
  return RunCommand({"systemctl", "start", "--no-block", "--", name}, true);
}

bool IsServiceRunning(const std::string& name) {
  if (name.empty() || name[0] == '-') return false;
  // is-active --quiet exits with 0 only for an active unit. A failure, a timeout or a missing
  // systemctl therefore reads as not running.
  return RunCommand({"systemctl", "is-active", "--quiet", "--", name}, true);
}

std::string ProcessImagePath(pid_t pid) {
  char buf[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink adds no terminator, so the count n sets the string length. A failure or an empty
  // result gives "?".
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("?");
}

bool IsTerminal(int handle) { return ::isatty(handle) == 1; }

// Sets the trim threshold to 4 MiB and the mmap threshold to 1 MiB, so freed blocks stay in the
// heap for reuse instead of going back to the system.
void KeepFreedMemoryForReuse() {
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

// Uses one arena, serves allocations up to 32 MiB from the heap and sets a 256 MiB trim threshold.
// Freed memory is then kept until GiveBackFreedMemory trims it.
void KeepFreedMemoryUntilGivenBack() {
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

// With a pad of 0, malloc_trim keeps no extra free space at the top of the heap.
void GiveBackFreedMemory() { ::malloc_trim(0); }

}  // namespace platform
