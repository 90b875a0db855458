/*
 * Keeps all window state in one function-local TState: registered classes, this process's windows
 * with their listening sockets, accepted connections and the queue of posted messages. One epoll
 * set, created lazily by EnsureLoop, watches an eventfd signalled for posted messages, every
 * listening socket and every accepted connection, each tagged with an id. ProcessMessages turns
 * ready ids into accepting connections, reading a request until it is complete and running it, or
 * draining the queue. Messages for another process's window are built by BuildRequest and carried
 * by Exchange, which connects to the window's socket file and waits for the reply while servicing
 * this process's own windows. EnsureLoop has to run before anything is added to the epoll set.
 */
#include "Messages.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "Exception.h"
#include "Files.h"
#include "Posix.h"
#include "SysUtils.h"

namespace platform {

static_assert(sizeof(HWND) == 8 && sizeof(LPARAM) == 8, "window handles travel as 64-bit values");

namespace {

using namespace MessageWire;

// Epoll tag of the eventfd. NextId starts at 1, so no listener or connection gets this tag.
constexpr std::uint64_t kEventId = 0;

// A window of this process: Path is its socket file, ListenFd its listening socket, and Id its
// epoll tag, which is also the key under which Listeners maps back to the handle.
struct TWindow {
  std::string ClassName;
  WNDPROC Proc = nullptr;
  std::string Path;
  int ListenFd = -1;
  std::uint64_t Id = 0;
};

// An accepted connection whose request is not yet complete. Window is the handle it was accepted
// for, Pid the peer's process id from SO_PEERCRED, and Buffer the bytes received so far.
struct TConnection {
  int Fd = -1;
  HWND Window = 0;
  int Pid = 0;
  std::string Buffer;
};

struct TPosted {
  HWND Window;
  UINT Message;
  WPARAM WParam;
  LPARAM LParam;
};

// Classes is keyed by the upper-cased name. Listeners and Connections share one id space, so an
// epoll tag is found in at most one of them. Sender is what MessageSenderProcess reports, and
// NextWindow supplies the lower 32 bits of new handles.
struct TState {
  std::map<std::string, WNDCLASS> Classes;
  std::map<HWND, TWindow> Windows;
  std::map<std::uint64_t, HWND> Listeners;
  std::map<std::uint64_t, TConnection> Connections;
  std::deque<TPosted> Posted;
  int Epoll = -1;
  int Event = -1;
  std::uint32_t NextWindow = 1;
  int Sender = 0;
  std::uint64_t NextId = 1;

  // Windows end with their process, so a normal exit removes their sockets.
  ~TState() {
    for (auto& [handle, w] : Windows) {
      ::close(w.ListenFd);
      ::unlink(w.Path.c_str());
    }
  }
};

// Created on first use; its destructor runs at normal exit.
TState& State() {
  static TState state;
  return state;
}

std::uint32_t OwnPid() { return static_cast<std::uint32_t>(::getpid()); }
// With pid 0x1234, the handle 0x0000123400000005 shifts down to 0x1234 and is ours.
bool IsOwnHandle(HWND window) { return (window >> 32) == OwnPid(); }

// The socket's file name: the upper-cased class with every byte outside
// [A-Z0-9_-] written as %XX, a dot, and the handle in 16 hexadecimal digits.
std::string SocketName(const std::string& className, HWND window) {
  // Example: class "My App" and handle 0x0000123400000001 give "MY%20APP.0000123400000001".
  // Because '%' itself is escaped, different upper-cased class names never give the same escaped
  // text.
  std::string name;
  for (unsigned char c : UpperCase(className)) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      name += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      name += buf;
    }
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, ".%016llX", static_cast<unsigned long long>(window));
  return name + buf;
}

// Splits a socket name into its class part and handle; false for other files.
bool ParseSocketName(const std::string& name, std::string& classPart, HWND& window) {
  const auto dot = name.rfind('.');
  // The name must end in a dot and exactly 16 upper-case hex digits, as SocketName writes them; a
  // pending ".new" file or handle 0 is rejected.
  if (dot == std::string::npos || name.size() - dot != 17) return false;
  HWND value = 0;
  for (std::size_t i = dot + 1; i < name.size(); ++i) {
    const char c = name[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    value = (value << 4) | static_cast<HWND>(digit);
  }
  classPart = name.substr(0, dot);
  window = value;
  return window != 0;
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  // The path and its terminating NUL must fit in sun_path; a longer path cannot be bound or
  // connected.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool PeerIsOwnUser(int fd, int* pid = nullptr) {
  ucred cred {};
  socklen_t len = sizeof cred;
  // SO_PEERCRED gives the credentials the kernel recorded for the peer; only the same effective
  // uid passes.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) return false;
  if (pid) *pid = cred.pid;
  return true;
}

// The socket file of our own user at path, or false for anything else.
bool OwnSocketFile(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symlink, so only a real socket owned by our effective uid counts.
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

enum class TConnect { Connected, Busy, Gone };

// Connects without blocking. A socket nobody listens on belongs to a process
// that died: its file is removed so that it cannot be found again.
TConnect ConnectTo(const std::string& path, TFd& fd) {
  sockaddr_un addr;
  if (!OwnSocketFile(path) || !FillAddress(path, addr)) return TConnect::Gone;
  fd = TFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) return TConnect::Gone;
  // On a non-blocking Unix stream socket, EAGAIN means the listener's queue is full (Busy, worth
  // retrying). ECONNREFUSED means nobody listens, so the file belongs to a dead process and is
  // removed. Other errors only report Gone.
  const int rc = RetryOnEintr([&] { return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr); });
  if (rc != 0) {
    const int err = errno;
    fd.Reset();
    if (err == EAGAIN) return TConnect::Busy;
    if (err == ECONNREFUSED) ::unlink(path.c_str());
    return TConnect::Gone;
  }
  // Checks who actually listens, beyond the owner of the file.
  if (!PeerIsOwnUser(fd.Get())) {
    fd.Reset();
    return TConnect::Gone;
  }
  return TConnect::Connected;
}

// The socket path of another process's window, or "".
std::string FindSocketPath(HWND window) {
  // Matches only the handle part, whatever the class, and takes the first file found.
  const std::string folder = WindowFolder();
  if (folder.empty() || window == 0) return {};
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return {};
  std::string found;
  while (dirent* e = ::readdir(dir)) {
    std::string classPart;
    HWND handle = 0;
    if (ParseSocketName(e->d_name, classPart, handle) && handle == window) {
      found = folder + "/" + e->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool Probe(const std::string& path) {
  TFd fd;
  // A Busy window counts as alive, only slow to accept.
  return ConnectTo(path, fd) != TConnect::Gone;
}

void EnsureLoop() {
  TState& s = State();
  // Created once. Until every step succeeds, the descriptors stay in local guards and the state
  // keeps -1, so a failed call can be repeated.
  if (s.Epoll >= 0) return;
  TFd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (ep.Get() < 0) RaiseLastOSError();
  TFd ev(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (ev.Get() < 0) RaiseLastOSError();
  epoll_event ee {};
  ee.events = EPOLLIN;
  ee.data.u64 = kEventId;
  if (::epoll_ctl(ep.Get(), EPOLL_CTL_ADD, ev.Get(), &ee) != 0) RaiseLastOSError();
  s.Epoll = ep.Release();
  s.Event = ev.Release();
}

void Watch(int fd, std::uint64_t id) {
  epoll_event ee {};
  ee.events = EPOLLIN;
  ee.data.u64 = id;
  // Level-triggered (no EPOLLET): a descriptor with unread input is reported again on every
  // ProcessMessages.
  if (::epoll_ctl(State().Epoll, EPOLL_CTL_ADD, fd, &ee) != 0) RaiseLastOSError();
}

void Unwatch(int fd) { ::epoll_ctl(State().Epoll, EPOLL_CTL_DEL, fd, nullptr); }

void SignalPosted() {
  const std::uint64_t one = 1;
  // Adds 1 to the eventfd counter, which keeps the epoll set readable until DrainPosted reads it.
  RetryOnEintr([&] { return ::write(State().Event, &one, sizeof one); });
}

LRESULT Dispatch(HWND window, UINT message, WPARAM wParam, LPARAM lParam, bool& found) {
  TState& s = State();
  const auto it = s.Windows.find(window);
  found = it != s.Windows.end();
  // A handle that is not, or is no longer, one of ours calls nothing and reports found as false.
  if (!found) return 0;
  // The procedure is copied out first because it may destroy its own window while it runs.
  const WNDPROC proc = it->second.Proc;
  return proc(window, message, wParam, lParam);
}

void AcceptConnections(HWND window, int listenFd) {
  TState& s = State();
  // Accepts until the non-blocking listener has nothing left; a connection aborted before accept
  // is skipped.
  for (;;) {
    const int fd = RetryOnEintr([&] { return ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); });
    if (fd < 0) {
      if (errno == ECONNABORTED) continue;
      return;
    }
    TFd guard(fd);
    int pid = 0;
    // A peer of another user is not registered.
    if (!PeerIsOwnUser(fd, &pid)) continue;
    const std::uint64_t id = s.NextId++;
    Watch(fd, id);
    s.Connections[id] = TConnection{guard.Release(), window, pid, {}};
  }
}

// Checked before any byte of the body is read. The target must be the window the connection was
// accepted for, the size must be within MaxCopyDataSize, and a post may carry no block.
bool ValidHeader(const TRequestHeader& h, HWND window) {
  if (h.Magic != kRequestMagic || h.Target != window) return false;
  if (h.Kind != kKindSend && h.Kind != kKindPost) return false;
  if (h.HasCopyData > 1 || h.CopyDataSize > MaxCopyDataSize) return false;
  if (!h.HasCopyData && h.CopyDataSize != 0) return false;
  return !(h.Kind == kKindPost && h.HasCopyData);
}

// Runs a complete request. The connection has already left the tables, so a
// window procedure that services messages itself cannot meet it again.
int RunRequest(TFd fd, const std::string& buffer, int senderPid) {
  TRequestHeader h;
  std::memcpy(&h, buffer.data(), sizeof h);
  // A post gets no reply. The connection is dropped first and the message joins this process's
  // queue, to run in a later DrainPosted.
  if (h.Kind == kKindPost) {
    fd.Reset();
    PostMessage(static_cast<HWND>(h.Target), h.Message, h.WParam, h.LParam);
    return 0;
  }
  std::string data = buffer.substr(sizeof h);
  // The block points into the local copy in data, valid only during Dispatch; an empty block has a
  // null lpData.
  COPYDATASTRUCT cds {h.CopyDataTag, h.CopyDataSize, data.empty() ? nullptr : data.data()};
  const LPARAM lParam = h.HasCopyData ? reinterpret_cast<LPARAM>(&cds) : h.LParam;
  bool found = false;
  // Sender is saved and restored, on exceptions too, so a procedure that sends or services
  // messages itself still reports the right peer afterwards.
  const int outerSender = std::exchange(State().Sender, senderPid);
  LRESULT result = 0;
  try {
    result = Dispatch(static_cast<HWND>(h.Target), h.Message, h.WParam, lParam, found);
  } catch (...) {
    State().Sender = outerSender;
    throw;
  }
  State().Sender = outerSender;
  // kStatusNoWindow tells the sender that the target has gone, and Exchange turns that into
  // failure.
  const TReplyHeader reply {kReplyMagic, found ? kStatusDone : kStatusNoWindow, result};
  // The sender writes nothing more, so the small answer fits the socket buffer.
  RetryOnEintr([&] { return ::send(fd.Get(), &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT); });
  return found ? 1 : 0;
}

// Reads what has arrived on a connection; runs the request once it is complete.
int ReadConnection(std::uint64_t id) {
  TState& s = State();
  auto it = s.Connections.find(id);
  if (it == s.Connections.end()) return 0;
  TConnection& c = it->second;
  for (;;) {
    // need grows to header plus block once the header is valid. For example, CopyDataSize 100
    // gives need 156; after the first 56 bytes the read asks for just 100 more, so the buffer
    // never passes need and the equality test detects completion.
    std::size_t need = sizeof(TRequestHeader);
    if (c.Buffer.size() >= need) {
      TRequestHeader h;
      std::memcpy(&h, c.Buffer.data(), sizeof h);
      if (!ValidHeader(h, c.Window)) break;
      need += h.CopyDataSize;
      if (c.Buffer.size() == need) {
        TFd fd(c.Fd);
        const int pid = c.Pid;
        std::string buffer = std::move(c.Buffer);
        Unwatch(fd.Get());
        s.Connections.erase(it);
        return RunRequest(std::move(fd), buffer, pid);
      }
    }
    char chunk[65536];
    const std::size_t want = std::min(sizeof chunk, need - c.Buffer.size());
    const ssize_t n = RetryOnEintr([&] { return ::recv(c.Fd, chunk, want, 0); });
    // No more data yet: the connection stays watched and resumes on its next readable event.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n <= 0) break;
    c.Buffer.append(chunk, static_cast<std::size_t>(n));
  }
  // An invalid header, a peer that closed early or a read error drops the connection without a
  // reply.
  Unwatch(c.Fd);
  ::close(c.Fd);
  s.Connections.erase(it);
  return 0;
}

int DrainPosted() {
  TState& s = State();
  std::uint64_t count;
  // Reading the eventfd resets its counter to 0; the signal at the end restores it if work is
  // left.
  RetryOnEintr([&] { return ::read(s.Event, &count, sizeof count); });
  // Only what is queued now: a window procedure that posts again runs on the
  // next round of the event loop, not in an endless loop here.
  std::size_t pending = s.Posted.size();
  int dispatched = 0;
  // The emptiness test covers a procedure that drained the queue itself through ProcessMessages.
  while (pending-- > 0 && !s.Posted.empty()) {
    const TPosted m = s.Posted.front();
    s.Posted.pop_front();
    bool found = false;
    const int outerSender = std::exchange(s.Sender, 0);
    try {
      Dispatch(m.Window, m.Message, m.WParam, m.LParam, found);
    } catch (...) {
      s.Sender = outerSender;
      throw;
    }
    s.Sender = outerSender;
    if (found) ++dispatched;
  }
  if (!s.Posted.empty()) SignalPosted();
  return dispatched;
}

using TClock = std::chrono::steady_clock;

int RemainingMs(TClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
  // Past the deadline the result is 0, which every caller takes as timed out.
  return left < 0 ? 0 : static_cast<int>(left);
}

// Writes the request to another process's window and waits for the answer,
// handling this process's own windows in the meantime.
bool Exchange(HWND window, const std::string& request, bool wantReply, unsigned timeoutMs, LRESULT* result) {
  const std::string path = FindSocketPath(window);
  if (path.empty()) return false;
  EnsureLoop();
  // One deadline covers connecting, writing and waiting for the reply; a timeoutMs of 0 fails at
  // the first check.
  const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
  TFd fd;
  for (;;) {
    const TConnect rc = ConnectTo(path, fd);
    if (rc == TConnect::Connected) break;
    // Busy is retried every 10 ms at most, and this process's windows are serviced in between.
    if (rc == TConnect::Gone || RemainingMs(deadline) == 0) return false;
    pollfd own {State().Epoll, POLLIN, 0};
    if (::poll(&own, 1, std::min(10, RemainingMs(deadline))) > 0) ProcessMessages();
  }
  std::size_t written = 0;
  std::string reply;
  for (;;) {
    const bool writing = written < request.size();
    // A post is done once every byte is written; a send still waits for the reply.
    if (!writing && !wantReply) return true;
    const int left = RemainingMs(deadline);
    if (left == 0) return false;
    // Waits on the peer's socket (writable while sending, readable after) and on the own epoll set
    // together.
    pollfd fds[2] = {{fd.Get(), static_cast<short>(writing ? POLLOUT : POLLIN), 0}, {State().Epoll, POLLIN, 0}};
    // An interrupted wait goes round the loop again with the time left.
    const int n = ::poll(fds, 2, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents & POLLIN) ProcessMessages();
    if (fds[0].revents == 0) continue;
    if (writing) {
      const ssize_t w = RetryOnEintr(
          [&] { return ::send(fd.Get(), request.data() + written, request.size() - written, MSG_NOSIGNAL); });
      if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return false;
      }
      written += static_cast<std::size_t>(w);
      continue;
    }
    char buf[sizeof(TReplyHeader)];
    // Asks only for the reply bytes still missing, so a reply split across reads is joined and
    // nothing past it is consumed.
    const ssize_t r = RetryOnEintr([&] { return ::recv(fd.Get(), buf, sizeof buf - reply.size(), 0); });
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    // The peer closed before a full reply, as it does after refusing a request.
    if (r == 0) return false;
    reply.append(buf, static_cast<std::size_t>(r));
    if (reply.size() == sizeof(TReplyHeader)) {
      TReplyHeader h;
      std::memcpy(&h, reply.data(), sizeof h);
      // A wrong magic or any status other than done fails the send and leaves *result untouched.
      if (h.Magic != kReplyMagic || h.Status != kStatusDone) return false;
      if (result) *result = h.Result;
      return true;
    }
  }
}

std::string BuildRequest(std::uint32_t kind, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  TRequestHeader h {};
  h.Magic = kRequestMagic;
  h.Kind = kind;
  h.Target = window;
  h.Message = message;
  h.WParam = wParam;
  h.LParam = lParam;
  const COPYDATASTRUCT* cds = nullptr;
  // Only a sent WM_COPYDATA with a non-null block carries it. The pointer means nothing to the
  // peer, so LParam goes as 0 and the block's bytes follow the header: cbData 5 makes a 61-byte
  // request.
  if (message == WM_COPYDATA && kind == kKindSend) {
    cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (cds) {
      h.HasCopyData = 1;
      h.CopyDataTag = cds->dwData;
      h.CopyDataSize = cds->cbData;
      h.LParam = 0;
    }
  }
  std::string request(reinterpret_cast<const char*>(&h), sizeof h);
  if (cds && cds->cbData > 0) request.append(static_cast<const char*>(cds->lpData), cds->cbData);
  return request;
}

}  // namespace

UINT RegisterWindowMessage(const std::string& name) {
  // FNV-1a over the upper-cased name, folded into the 16384 message numbers.
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : UpperCase(name)) {
    hash ^= c;
    hash *= 16777619u;
  }
  return 0xC000u + (hash % 0x4000u);
}

bool RegisterClass(const WNDCLASS& windowClass) {
  // An empty name or a null procedure is refused; emplace returns false when the upper-cased name
  // is already taken.
  if (windowClass.lpszClassName.empty() || !windowClass.lpfnWndProc) return false;
  return State().Classes.emplace(UpperCase(windowClass.lpszClassName), windowClass).second;
}

bool UnregisterClass(const std::string& className) { return State().Classes.erase(UpperCase(className)) > 0; }

bool GetClassInfo(const std::string& className, WNDCLASS& windowClass) {
  const auto it = State().Classes.find(UpperCase(className));
  if (it == State().Classes.end()) return false;
  windowClass = it->second;
  return true;
}

// The window name is not used. The class is checked first, then the folder, then EnsureLoop, which
// has to run before Watch below.
HWND CreateWindow(const std::string& className, const std::string&) {
  TState& s = State();
  const auto cls = s.Classes.find(UpperCase(className));
  if (cls == s.Classes.end()) throw EOSError("Cannot find window class.", 1407);
  const std::string folder = WindowFolder();
  if (folder.empty()) RaiseLastOSError(EACCES);
  EnsureLoop();
  // pid 0x1234 with NextWindow 3 gives 0x0000123400000003; the counter only increases.
  const HWND window = (static_cast<HWND>(OwnPid()) << 32) | s.NextWindow++;
  TWindow w;
  w.ClassName = cls->second.lpszClassName;
  w.Proc = cls->second.lpfnWndProc;
  w.Path = folder + "/" + SocketName(className, window);
  // The socket listens under a name that no lookup parses before it takes its
  // real name: a prober that met a bound but not yet listening socket would
  // take it for a dead window's and remove it.
  const std::string pending = w.Path + ".new";
  sockaddr_un addr;
  if (!FillAddress(pending, addr)) RaiseLastOSError(ENAMETOOLONG);
  TFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) RaiseLastOSError();
  // Files of these names can only be left by a dead process that had our pid.
  ::unlink(pending.c_str());
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) RaiseLastOSError();
  // If listen or the rename fails, the pending file is removed before raising.
  if (::listen(fd.Get(), SOMAXCONN) != 0 || ::rename(pending.c_str(), w.Path.c_str()) != 0) {
    const int err = errno;
    ::unlink(pending.c_str());
    RaiseLastOSError(err);
  }
  w.Id = s.NextId++;
  Watch(fd.Get(), w.Id);
  w.ListenFd = fd.Release();
  s.Listeners[w.Id] = window;
  s.Windows.emplace(window, std::move(w));
  return window;
}

// Connections already accepted for the window stay open. Their requests later find no window and
// are answered with kStatusNoWindow, and Dispatch skips the window's queued posts.
bool DestroyWindow(HWND window) {
  TState& s = State();
  const auto it = s.Windows.find(window);
  if (it == s.Windows.end()) return false;
  Unwatch(it->second.ListenFd);
  ::close(it->second.ListenFd);
  ::unlink(it->second.Path.c_str());
  s.Listeners.erase(it->second.Id);
  s.Windows.erase(it);
  return true;
}

bool IsWindow(HWND window) {
  if (window == 0) return false;
  // An own handle is checked in the table only; another process's handle needs a socket file that
  // accepts or is busy.
  if (IsOwnHandle(window)) return State().Windows.count(window) > 0;
  const std::string path = FindSocketPath(window);
  return !path.empty() && Probe(path);
}

std::string GetWindowClassName(HWND window) {
  const auto it = State().Windows.find(window);
  return it == State().Windows.end() ? std::string() : it->second.ClassName;
}

LRESULT DefWindowProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

std::vector<HWND> FindWindows(const std::string& className) {
  std::vector<HWND> found;
  const std::string folder = WindowFolder();
  if (folder.empty()) return found;
  // The class is escaped exactly as in socket names and the suffix is cut off, so "my app" is
  // compared as MY%20APP.
  const std::string wanted = SocketName(className, 0);
  const std::string wantedClass = wanted.substr(0, wanted.rfind('.'));
  std::vector<std::pair<HWND, std::string>> candidates;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string classPart;
      HWND handle = 0;
      if (ParseSocketName(e->d_name, classPart, handle) && classPart == wantedClass)
        candidates.emplace_back(handle, folder + "/" + e->d_name);
    }
    ::closedir(dir);
  }
  // Sorted by handle, so FindWindow returns a window of the lowest pid and, within it, the oldest
  // window.
  std::sort(candidates.begin(), candidates.end());
  for (const auto& [handle, path] : candidates) {
    // A file with our pid that is missing from our table was left by an earlier process with the
    // same pid, and it is removed.
    if (IsOwnHandle(handle)) {
      if (State().Windows.count(handle)) found.push_back(handle);
      else if (OwnSocketFile(path)) ::unlink(path.c_str());
    } else if (Probe(path)) {
      found.push_back(handle);
    }
  }
  return found;
}

HWND FindWindow(const std::string& className) {
  const std::vector<HWND> found = FindWindows(className);
  return found.empty() ? 0 : found.front();
}

int MessageSenderProcess() { return State().Sender; }

bool SendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, unsigned timeoutMs,
                        LRESULT* result) {
  if (window == 0) return false;
  // An own window is called directly with no time-out, and Sender keeps its current value.
  if (IsOwnHandle(window)) {
    bool found = false;
    const LRESULT r = Dispatch(window, message, wParam, lParam, found);
    if (found && result) *result = r;
    return found;
  }
  if (message == WM_COPYDATA && lParam) {
    const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    // A block over the limit, or one with bytes but no data pointer, is refused before anything is
    // sent.
    if (cds->cbData > MaxCopyDataSize || (cds->cbData > 0 && !cds->lpData)) return false;
  }
  return Exchange(window, BuildRequest(kKindSend, window, message, wParam, lParam), true, timeoutMs, result);
}

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  // A failed send and an answer of 0 look the same here.
  return SendMessageTimeout(window, message, wParam, lParam, DefaultSendMessageTimeout, &result) ? result : 0;
}

bool PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (window == 0 || message == WM_COPYDATA) return false;
  // An own window gets the message queued and the loop woken. For another process, success only
  // means the request was written, not that it was handled.
  if (IsOwnHandle(window)) {
    if (!State().Windows.count(window)) return false;
    EnsureLoop();
    State().Posted.push_back({window, message, wParam, lParam});
    SignalPosted();
    return true;
  }
  return Exchange(window, BuildRequest(kKindPost, window, message, wParam, lParam), false,
                  DefaultSendMessageTimeout, nullptr);
}

int ProcessMessages() {
  TState& s = State();
  if (s.Epoll < 0) return 0;
  int dispatched = 0;
  epoll_event events[32];
  // Does not block and takes at most 32 events per call; the rest stay ready for the next call
  // because watching is level-triggered.
  const int n = RetryOnEintr([&] { return ::epoll_wait(s.Epoll, events, 32, 0); });
  bool posted = false;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t id = events[i].data.u64;
    if (id == kEventId) {
      posted = true;
    } else if (const auto l = s.Listeners.find(id); l != s.Listeners.end()) {
      const HWND window = l->second;
      // A ready listening socket: every pending connection for that window is taken.
      AcceptConnections(window, s.Windows.at(window).ListenFd);
    } else {
      // Any other tag is a connection; ReadConnection ignores tags that were already removed.
      dispatched += ReadConnection(id);
    }
  }
  // The queue is also drained when it holds messages without an event, such as posts made during
  // this round.
  if (posted || !s.Posted.empty()) dispatched += DrainPosted();
  return dispatched;
}

bool WaitForMessages(int timeoutMs) {
  EnsureLoop();
  pollfd fd {State().Epoll, POLLIN, 0};
  return ::poll(&fd, 1, timeoutMs) > 0;
}

int MessageFd() {
  EnsureLoop();
  return State().Epoll;
}

std::string WindowFolder() { return PrivateRuntimeFolder("windows"); }

namespace {

int gStopPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char c = 1;
  // write is async-signal-safe, and because the pipe is non-blocking a full pipe cannot stall the
  // handler.
  [[maybe_unused]] const ssize_t n = ::write(gStopPipe[1], &c, 1);
}

}  // namespace

bool CatchStopSignals() {
  // Set up once; later calls succeed at once.
  if (gStopPipe[0] >= 0) return true;
  // The signal handler only writes to a pipe that the loop watches.
  if (::pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // sa_flags stays 0 (no SA_RESTART), so a signal interrupts blocking calls; the loop's poll is
  // retried and then sees the pipe.
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return true;
}

bool RunConsoleMessageLoop(const std::function<void(const std::string&)>& onLine) {
  if (!CatchStopSignals()) return false;

  std::string input;
  bool readInput = static_cast<bool>(onLine);
  for (;;) {
    // poll skips a negative fd, so standard input is left alone when onLine is empty or after the
    // input has ended.
    pollfd fds[3] = {{MessageFd(), POLLIN, 0}, {gStopPipe[0], POLLIN, 0}, {readInput ? 0 : -1, POLLIN, 0}};
    if (RetryOnEintr([&] { return ::poll(fds, 3, -1); }) < 0) break;
    // A stop signal ends the loop before this round's messages are handled.
    if (fds[1].revents) break;
    if (fds[0].revents) ProcessMessages();
    if (fds[2].revents) {
      char buf[512];
      const ssize_t n = RetryOnEintr([&] { return ::read(0, buf, sizeof buf); });
      // End of input or a read error stops reading standard input, while messages are still
      // served.
      if (n <= 0) {
        readInput = false;
        continue;
      }
      input.append(buf, static_cast<std::size_t>(n));
      for (auto eol = input.find('\n'); eol != std::string::npos; eol = input.find('\n')) {
        // Lines are split at LF only; a CR before it stays in the line.
        onLine(input.substr(0, eol));
        input.erase(0, eol + 1);
      }
      // A line longer than any command is dropped rather than collected forever.
      if (input.size() > 4096) input.clear();
    }
  }
  return true;
}

}  // namespace platform
