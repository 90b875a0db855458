// Window messages between processes of the same user.
//
// A window that other processes can reach is a Unix-domain socket in a private
// per-user folder ($XDG_RUNTIME_DIR/quorb-windows/, else /tmp/quorb-<uid>/windows/,
// mode 0700, checked before use). The socket's name carries the window class and
// the window handle, so FindWindow is a look into that folder. A handle holds the
// owning process id in its upper 32 bits and a per-process number below, so it is
// unique on the machine while its process lives and means the same in every process.
//
// Everything here belongs to the program's main thread; nothing takes a lock.
// The program services its windows from its event loop: console programs call
// ProcessMessages (WaitForMessages blocks until there is work), a Qt program
// watches MessageFd with a QSocketNotifier and calls ProcessMessages when it fires.
#pragma once

#include "QuorbExport.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

QUORB_BEGIN_API
namespace platform {

using HWND = std::uintptr_t;
using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_COPYDATA = 0x004A;
inline constexpr UINT WM_USER = 0x0400;

// The block that WM_COPYDATA carries; lParam points at it. Across processes the
// receiver gets its own copy, valid only while its window procedure runs.
struct COPYDATASTRUCT {
  std::uintptr_t dwData;
  std::uint32_t cbData;
  void* lpData;
};

struct WNDCLASS {
  std::string lpszClassName;
  WNDPROC lpfnWndProc = nullptr;
};

// The largest WM_COPYDATA block a window accepts from another process; a longer
// announced length is refused before anything is allocated.
inline constexpr std::uint32_t MaxCopyDataSize = 16u * 1024u * 1024u;

// How long SendMessage waits for another process's window to answer. The desktop
// waits without limit; here a hung or stopped peer must not hang the sender, so
// after this time the send gives up and returns 0. Ten seconds is far above what
// a live peer needs to handle one message.
inline constexpr unsigned DefaultSendMessageTimeout = 10000;

// The same number in every process for the same name (case does not matter):
// a value in 0xC000-0xFFFF derived from the upper-cased name. Two different
// names can map to one number (1 in 16384); the names this system uses do not.
UINT RegisterWindowMessage(const std::string& name);

// Window classes of this process. RegisterClass fails (false) when a class of
// that name is already registered; UnregisterClass fails while no such class
// exists. Class names are compared case-insensitively.
bool RegisterClass(const WNDCLASS& windowClass);
bool UnregisterClass(const std::string& className);
bool GetClassInfo(const std::string& className, WNDCLASS& windowClass);

// Creates a window of a registered class and makes it reachable by other
// processes of the user. Raises EOSError when the class is unknown, the private
// folder fails its check, or the socket cannot be created.
HWND CreateWindow(const std::string& className, const std::string& windowName = std::string());
// Removes the window; messages still queued or arriving for it are dropped.
bool DestroyWindow(HWND window);
// True for a window of this process or a live window of another process.
bool IsWindow(HWND window);
// The class name of a window of this process ("" for any other handle).
std::string GetWindowClassName(HWND window);
LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// A live window of that class (this process's own windows included), or 0.
// Sockets left behind by processes that died are removed on the way.
HWND FindWindow(const std::string& className);

// Every live window of that class, this process's own included.
std::vector<HWND> FindWindows(const std::string& className);

// While a window procedure handles a message sent by another process: that
// process's id (as the system vouched for it); 0 for messages of this process.
int MessageSenderProcess();

// Sends synchronously and returns the window procedure's answer. A window of this
// process is called directly. For another process's window the caller waits for
// the answer and meanwhile handles the messages that arrive for its own windows.
// 0 when the window does not exist, refuses the peer, or does not answer in time.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// As SendMessage with an explicit time-out in milliseconds; false on failure,
// otherwise *result holds the answer (result may be null).
bool SendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                        unsigned timeoutMs, LRESULT* result);
// Queues the message for the window's process and returns at once. WM_COPYDATA
// cannot be posted (its block would not outlive the call).
bool PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Handles everything that is pending for this process's windows (posted
// messages, sends from other processes) without blocking. Returns the number
// of messages dispatched.
int ProcessMessages();
// Blocks until something is pending or timeoutMs passes (-1: no limit); false
// on time-out or when a signal interrupted the wait.
bool WaitForMessages(int timeoutMs);
// Readable whenever ProcessMessages has work; for the program's event loop.
int MessageFd();
// From now on SIGINT and SIGTERM end RunConsoleMessageLoop instead of the
// process; call it before the program's window can be found. False when it
// cannot be set up.
bool CatchStopSignals();
// The event loop of a program without a GUI toolkit: dispatches window
// messages as they come and hands each line of standard input to onLine
// (until the input ends; a line longer than 4 KiB is dropped), until SIGINT
// or SIGTERM arrives. An empty onLine leaves standard input unread (a
// program started by another shares its input). Returns false when the loop
// could not be set up.
bool RunConsoleMessageLoop(const std::function<void(const std::string&)>& onLine);

// The folder that holds the window sockets ("" when it fails its check).
std::string WindowFolder();

// What travels on a window socket: one request per connection, this header and
// then CopyDataSize bytes; a sent (not posted) request is answered with a reply.
namespace MessageWire {
struct TRequestHeader {
  std::uint32_t Magic;
  std::uint32_t Kind;
  std::uint64_t Target;
  std::uint32_t Message;
  std::uint32_t HasCopyData;
  std::uint64_t WParam;
  std::int64_t LParam;
  std::uint64_t CopyDataTag;
  std::uint32_t CopyDataSize;
  std::uint32_t Reserved;
};
static_assert(sizeof(TRequestHeader) == 56);

struct TReplyHeader {
  std::uint32_t Magic;
  std::uint32_t Status;
  std::int64_t Result;
};
static_assert(sizeof(TReplyHeader) == 16);

inline constexpr std::uint32_t kRequestMagic = 0x4D574251;  // "QBWM"
inline constexpr std::uint32_t kReplyMagic = 0x52574251;    // "QBWR"
inline constexpr std::uint32_t kKindSend = 1;
inline constexpr std::uint32_t kKindPost = 2;
inline constexpr std::uint32_t kStatusDone = 0;
inline constexpr std::uint32_t kStatusNoWindow = 1;
}  // namespace MessageWire

}  // namespace platform
QUORB_END_API
