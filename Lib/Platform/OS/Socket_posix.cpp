/*
 * Implements the blocking TCP connection, client and listener on POSIX sockets that are themselves
 * non-blocking. Each send, recv, connect and accept is tried at once, and when it would block the
 * code waits in poll for a bounded time and tries again. A connection's waits pass through
 * Bounded, which folds the deadline from SetDeadline into each per-call time-out. The client
 * resolves Host, tries each address in turn and hands the first connected descriptor to Attach.
 * The listener accepts into new connections and wakes its pollers through a pipe that Stop writes
 * to.
 */
#include "Socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>

#include "Posix.h"

namespace platform {

namespace {

using TClock = std::chrono::steady_clock;

// Waits for events on fd for at most timeoutMs (negative: without limit),
// the whole wait counted from the start even when a signal interrupts it.
// True when fd is ready (or in error, which the next call reports).
bool WaitFor(int fd, short events, int32_t timeoutMs) {
  // The deadline is fixed once, so a wait resumed after EINTR gets only what remains. A negative
  // time-out gives an unused deadline, since left then stays -1.
  const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int left = -1;
    if (timeoutMs >= 0) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
      // A deadline already passed polls with 0, one last check. For example, 100 ms asked and 130
      // ms gone after an interrupt gives left 0.
      left = ms > 0 ? static_cast<int>(ms) : 0;
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, left);
    if (n > 0) return true;
    if (n == 0) return false;
    // EINTR loops and recomputes left; any other poll failure raises.
    if (errno != EINTR) RaiseSocketError();
  }
}

void SetOption(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) RaiseSocketError();
}

// The largest buffer the system's autotuning grows a TCP socket's buffer to
// (the third figure of tcp_rmem or tcp_wmem); 0 when unknown.
int64_t AutotuningMaximum(const char* file) {
  // A missing or unreadable file leaves the stream failed, and 0 is returned.
  std::ifstream in(file);
  int64_t low = 0, initial = 0, maximum = 0;
  return (in >> low >> initial >> maximum) ? maximum : 0;
}

// A size is set only above what autotuning reaches by itself: setting one
// turns autotuning off, and a small one lets a single segment travel at a
// time, each waiting for the delayed acknowledgement.
void EnlargeBuffer(int fd, int name, int32_t size) {
  const int64_t autotuned =
      AutotuningMaximum(name == SO_RCVBUF ? "/proc/sys/net/ipv4/tcp_rmem" : "/proc/sys/net/ipv4/tcp_wmem");
  // An unknown maximum (0) or the default size 0 sets nothing. With a maximum of 6000000, a
  // request of 4000000 stays with autotuning while 8000000 is set.
  if (autotuned > 0 && size > autotuned) SetOption(fd, SOL_SOCKET, name, size);
}

// Name resolution reports its own codes, not errno values.
[[noreturn]] void RaiseResolveError(int code) {
  // EAI_SYSTEM is the one code whose reason lies in errno.
  if (code == EAI_SYSTEM) RaiseSocketError();
  if (code == EAI_AGAIN)
    throw ESocketError(11002, "Socket Error # 11002\r\nThis is usually a temporary error during hostname resolution "
                              "and means that the local server did not receive a response from an authoritative "
                              "server.");
  throw ESocketError(11001, "Socket Error # 11001\r\nNo such host is known.");
}

struct TAddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using TAddrList = std::unique_ptr<addrinfo, TAddrInfoFree>;

TAddrList Resolve(const std::string& host, int32_t port, int flags) {
  if (port < 0 || port > 65535) RaiseSocketError(EADDRNOTAVAIL);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  // An empty host passes null, so getaddrinfo gives the wildcard address under AI_PASSIVE and
  // loopback otherwise.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) RaiseResolveError(rc);
  // The list is owned here and freed with freeaddrinfo when the TAddrList goes out of scope.
  return TAddrList(list);
}

// Connects fd without blocking longer than timeoutMs; 0 or the errno of
// the failure.
int ConnectWithin(int fd, const sockaddr* address, socklen_t length, int32_t timeoutMs) {
  if (::connect(fd, address, length) == 0) return 0;
  // An interrupted connect goes on in the background like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  // A ConnectTimeout of 0 or less waits here without limit, leaving the end to the system's own
  // connect time-out.
  if (!WaitFor(fd, POLLOUT, timeoutMs > 0 ? timeoutMs : -1)) return ETIMEDOUT;
  int error = 0;
  socklen_t size = sizeof error;
  // Once writable, the outcome of the connect is read from SO_ERROR, where 0 means connected.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

}  // namespace

void RaiseSocketError(int errnoValue) {
  if (errnoValue == 0) errnoValue = errno;
  // A send to a peer that has gone reads as the connection being reset.
  if (errnoValue == EPIPE) errnoValue = ECONNRESET;
  // The mapped code goes into the text's head, while the message text comes from the errno value
  // itself.
  const auto code = static_cast<int32_t>(ErrnoToWinError(errnoValue));
  char head[48];
  std::snprintf(head, sizeof head, "Socket Error # %d\r\n", static_cast<int>(code));
  throw ESocketError(code, head + SysErrorMessage(errnoValue));
}

// --- Connection ----------------------------------------------------------------

TTcpConnection::~TTcpConnection() { Disconnect(); }

void TTcpConnection::Attach(int fd) {
  // Disconnect takes FCloseLock itself, and std::mutex is not recursive, so the lock is taken only
  // after it returns.
  Disconnect();
  std::lock_guard<std::mutex> lock(FCloseLock);
  FFd = fd;
}

void TTcpConnection::Disconnect() {
  std::lock_guard<std::mutex> lock(FCloseLock);
  // Closing and clearing under the lock means a concurrent Shutdown sees either the open
  // descriptor or -1.
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

bool TTcpConnection::WaitReadable(int32_t timeoutMs) {
  if (FFd < 0) return false;
  pollfd p{FFd, POLLIN, 0};
  // The deadline does not apply here; a negative timeoutMs makes poll wait without limit.
  return RetryOnEintr([&] { return ::poll(&p, 1, timeoutMs); }) > 0;
}

void TTcpConnection::SetDeadline(int32_t timeoutMs) {
  // The deadline is fixed at call time: SetDeadline(5000) followed by a read 3 s later waits at
  // most 2 s.
  FHasDeadline = timeoutMs >= 0;
  if (FHasDeadline) FDeadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
}

int32_t TTcpConnection::Bounded(int32_t timeoutMs) const {
  if (!FHasDeadline) return timeoutMs;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(FDeadline - TClock::now()).count();
  // The remainder is clamped to int32. A passed deadline gives 0, so the next wait is a single
  // check that reports a time-out.
  const int32_t bound = left > 0 ? static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX)) : 0;
  // With 2000 ms left, timeoutMs -1 gives 2000, 500 gives 500, and 9000 gives 2000.
  return timeoutMs < 0 ? bound : std::min(timeoutMs, bound);
}

void TTcpConnection::Shutdown() {
  std::lock_guard<std::mutex> lock(FCloseLock);
  // shutdown, not close, keeps the descriptor number owned until Disconnect, which is why it is
  // safe from another thread.
  if (FFd >= 0) ::shutdown(FFd, SHUT_RDWR);
}

std::string TTcpConnection::PeerAddress() const {
  if (FFd < 0) return std::string();
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getpeername(FFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::string();
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0)
    return std::string();
  std::string text = host;
  // An IPv4 client of a dual-stack socket shows its address as IPv4.
  if (text.rfind("::ffff:", 0) == 0 && text.find('.') != std::string::npos) text.erase(0, 7);
  return text;
}

int32_t TTcpConnection::PeerPort() const {
  if (FFd < 0) return 0;
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getpeername(FFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

bool TTcpConnection::Connected() {
  if (FFd < 0) return false;
  pollfd p{FFd, POLLIN, 0};
  // No pending readable event, or a poll failure, counts as still connected.
  if (RetryOnEintr([&] { return ::poll(&p, 1, 0); }) <= 0) return true;
  char byte;
  const ssize_t n = RetryOnEintr([&] { return ::recv(FFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT); });
  // MSG_PEEK leaves the byte for the next read. A recv of 0 (orderly close) or any other error
  // disconnects.
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return true;
  Disconnect();
  return false;
}

void TTcpConnection::SendBytes(const void* buffer, std::size_t count) {
  if (FFd < 0) RaiseSocketError(ENOTCONN);
  const auto* p = static_cast<const char*>(buffer);
  while (count > 0) {
    // MSG_NOSIGNAL keeps SIGPIPE away, and MSG_DONTWAIT moves every wait into WaitFor, where it
    // can be bounded.
    const ssize_t n = RetryOnEintr([&] { return ::send(FFd, p, count, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (n > 0) {
      p += n;
      count -= static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // WriteTimeout limits each stall, not the whole send; only the deadline caps the total.
      if (!WaitFor(FFd, POLLOUT, Bounded(WriteTimeout))) RaiseSocketError(ETIMEDOUT);
    } else {
      // A send taking nothing of a non-empty buffer is treated as a reset connection.
      RaiseSocketError(n == 0 ? ECONNRESET : errno);
    }
  }
}

std::size_t TTcpConnection::RecvBytes(void* buffer, std::size_t count, int32_t timeoutMs) {
  if (FFd < 0) RaiseSocketError(ENOTCONN);
  for (;;) {
    // Whatever is available is returned at once, possibly fewer than count bytes.
    const ssize_t n = RetryOnEintr([&] { return ::recv(FFd, buffer, count, MSG_DONTWAIT); });
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      // Disconnecting before the throw makes Connected and later calls see a closed socket.
      Disconnect();
      throw EConnClosedGracefully();
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) RaiseSocketError();
    if (!WaitFor(FFd, POLLIN, Bounded(timeoutMs))) throw EReadTimeout();
  }
}

// --- Client -------------------------------------------------------------------

void TTcpClient::Connect() {
  Disconnect();
  const TAddrList list = Resolve(Host, Port, 0);
  int failure = ECONNREFUSED;
  for (const addrinfo* a = list.get(); a; a = a->ai_next) {
    // The socket is non-blocking, so the connect can be bounded by ConnectTimeout.
    TFd fd(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (fd.Get() < 0) {
      failure = errno;
      continue;
    }
    // Buffer sizes set before the connection is made also size its window.
    EnlargeBuffer(fd.Get(), SO_RCVBUF, RecvBufferSize);
    EnlargeBuffer(fd.Get(), SO_SNDBUF, SendBufferSize);
    // Nagle's delay is turned off here, as the header promises.
    SetOption(fd.Get(), IPPROTO_TCP, TCP_NODELAY, 1);
    failure = ConnectWithin(fd.Get(), a->ai_addr, a->ai_addrlen, ConnectTimeout);
    if (failure == 0) {
      Attach(fd.Release());
      return;
    }
  }
  // The error of the last address tried is the one raised.
  RaiseSocketError(failure);
}

// --- Listener -----------------------------------------------------------------

TTcpListener::TTcpListener(int32_t port, const std::string& address, int backlog) : FAddress(address) {
  // AI_NUMERICHOST refuses a host name, which raises error 11001. Only the first resolved address
  // is bound.
  const TAddrList list = Resolve(address, port, AI_PASSIVE | AI_NUMERICHOST);
  const addrinfo* a = list.get();
  TFd fd(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
  if (fd.Get() < 0) RaiseSocketError();
  SetOption(fd.Get(), SOL_SOCKET, SO_REUSEADDR, 1);
  if (::bind(fd.Get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.Get(), backlog) != 0) RaiseSocketError();
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  // The bound port is read back, so port 0 yields the one the system picked.
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) RaiseSocketError();
  FPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  int wake[2];
  // A non-blocking pipe keeps Stop's write from ever blocking.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) RaiseSocketError();
  FWakeRead = wake[0];
  FWakeWrite = wake[1];
  // FFd is set last, so an exception above leaves no half-built listener, its socket released by
  // TFd.
  FFd = fd.Release();
}

TTcpListener::~TTcpListener() {
  ::close(FFd);
  ::close(FWakeRead);
  ::close(FWakeWrite);
}

std::unique_ptr<TTcpConnection> TTcpListener::Accept(int32_t timeoutMs, int* failure) {
  if (failure) *failure = 0;
  const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  while (!FStopped.load()) {
    // The non-blocking listening socket makes accept4 return EAGAIN instead of blocking, and
    // accepted sockets come out non-blocking and close-on-exec.
    const int fd = RetryOnEintr([&] { return ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); });
    if (fd >= 0) {
      auto connection = std::make_unique<TTcpConnection>();
      connection->Attach(fd);
      // The option is set after Attach, so if it raises, the destroyed connection closes fd.
      SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
      return connection;
    }
    // A client that gave up before it was taken is no failure of the listener.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
      // Without a failure pointer the error is raised; with one it is stored and null returned.
      if (!failure) RaiseSocketError();
      *failure = errno;
      return nullptr;
    }
    int left = -1;
    if (timeoutMs >= 0) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
      // A passed deadline returns null without another poll.
      if (ms <= 0) return nullptr;
      left = static_cast<int>(ms);
    }
    pollfd p[2] = {{FFd, POLLIN, 0}, {FWakeRead, POLLIN, 0}};
    // The wake byte is never read, so after Stop every poll returns at once and the loop exits on
    // FStopped. Readiness on either descriptor or EINTR loops back to accept4.
    if (::poll(p, 2, left) < 0 && errno != EINTR) RaiseSocketError();
  }
  return nullptr;
}

void TTcpListener::Stop() {
  // The flag is stored before the write, so a waiter woken by the byte already sees it set.
  FStopped.store(true);
  const char byte = 0;
  // The pipe holds the one byte that matters; a full pipe has woken everyone already.
  [[maybe_unused]] const ssize_t n = RetryOnEintr([&] { return ::write(FWakeWrite, &byte, 1); });
}

}  // namespace platform
