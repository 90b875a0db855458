// Starting programs, the restart request and the service manager.
#pragma once

#include "QuorbExport.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

QUORB_BEGIN_API
namespace platform {

// Splits a command line by the platform's rules: blanks and tabs separate
// arguments, double quotes group, 2n backslashes before a quote give n
// backslashes and the quote opens or closes a group, 2n+1 backslashes before a
// quote give n backslashes and a literal quote, other backslashes are
// literal, and "" inside a group is a literal quote.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// The program file of a running process ("?" when it cannot be read).
std::string ProcessImagePath(pid_t pid);
// Lets the allocator keep a few MiB of freed memory instead of returning it
// to the system at once, for programs that allocate and free large buffers
// thousands of times.
void KeepFreedMemoryForReuse();
// For servers whose threads move large buffers in bursts: all threads
// allocate from one heap, which keeps what they free (blocks up to 32 MiB
// included) for the next request, without new page faults, until
// GiveBackFreedMemory. Heaps of their own per thread would each keep their
// top, which no call gives back.
void KeepFreedMemoryUntilGivenBack();
// Gives what the allocator keeps of freed memory back to the system; a
// server calls it when it falls idle after large requests.
void GiveBackFreedMemory();
// True when the descriptor (0 input, 1 output, 2 errors) is a terminal.
bool IsTerminal(int handle);
// How many descriptors this process may hold open at once (the soft limit);
// INT32_MAX when there is no limit.
int32_t DescriptorLimit();

struct TProcessInfo {
  pid_t Pid = 0;
};

// Starts the program named by the command line's first argument with the
// others as its arguments, in currentDir (empty: the caller's folder) and with
// the caller's environment. A program given with a folder is found without
// regard to case; a bare name is looked for in the current folder, then along
// PATH. True only when the program was actually executed. The started process
// is the caller's child: call WaitForProcess for it, or CloseProcess when the
// caller will not wait, so that no finished child is left behind.
bool CreateProcess(const std::string& commandLine, const std::string& currentDir,
                   TProcessInfo& info);
// Starts the program (args[0], a full path) as a process detached from the
// caller: a session of its own, so that neither the caller's terminal nor its
// process group's signals reach it; standard input and output from and to
// /dev/null, standard error appended to logFile (made with mode 0600), and no
// other descriptor of the caller. It is handed to the reaper at once. True
// when the program was executed.
bool StartDetachedProcess(std::vector<std::string> args, const std::string& logFile);
// Waits until the process has ended and collects it; returns its exit status
// as waitpid gives it (-1 when there is nothing to wait for).
int WaitForProcess(TProcessInfo& info);
// Hands the process over to a reaper so that it is collected when it ends.
void CloseProcess(TProcessInfo& info);
// There is no input queue to become idle; returns at once.
void WaitForInputIdle(const TProcessInfo& info);

// Ends the process at once with the exit code: no unit ends, no static
// object is destroyed, no exit handler runs. The standard streams are flushed
// first, so what the program wrote reaches its reader.
[[noreturn]] void ExitProcess(uint32_t exitCode);

// Asks the machine to restart: $QUORB_REBOOT_COMMAND through /bin/sh -c when
// it is set, otherwise "systemctl reboot". True when the command ran and
// ended with exit code 0.
bool ExitWindowsReboot();

// "systemctl start NAME"; true when the start request succeeded, false for a
// unit that is already running.
bool StartService(const std::string& name);
// "systemctl is-active --quiet NAME"; true when the unit is running.
bool IsServiceRunning(const std::string& name);

}  // namespace platform
QUORB_END_API
