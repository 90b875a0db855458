// A small blocking TCP client and listener. Sockets are close-on-exec with
// Nagle's delay off (writes are gathered by the connection's write buffer),
// a peer that went away never raises SIGPIPE, and every wait has a time-out.
// Failures raise ESocketError with the platform's code and text.
#pragma once

#include "QuorbExport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Connection.h"

QUORB_BEGIN_API
namespace platform {

// Raises ESocketError for errno (the current errno when 0 is given).
[[noreturn]] void RaiseSocketError(int errnoValue = 0);

// One connected TCP socket, either made by a client's Connect or handed out
// by a listener's Accept.
class TTcpConnection : public TConnection {
public:
  TTcpConnection() = default;
  ~TTcpConnection() override;

  // True while the socket is open and the peer has not closed its side; a
  // socket found closed by the peer is closed here too.
  bool Connected();
  // Closes the socket; nothing happens when it is not open.
  void Disconnect();

  // Waits at most timeoutMs (negative: without limit) for a send that the
  // peer's full buffers hold up; without limit at creation.
  int32_t WriteTimeout = -1;
  // Ends every later wait of a read or a send at most timeoutMs from now
  // (EReadTimeout or ESocketError ETIMEDOUT), however the peer trickles its
  // bytes; a negative value lifts the deadline.
  void SetDeadline(int32_t timeoutMs);

  // The socket's descriptor, or -1.
  int Handle() const { return FFd; }
  // Waits at most timeoutMs for data (or the peer's close) to be readable.
  bool WaitReadable(int32_t timeoutMs);
  // The peer's numeric address ("127.0.0.1", "::1"); "" when unknown.
  std::string PeerAddress() const;
  // The peer's port; 0 when unknown.
  int32_t PeerPort() const;
  // Ends both directions at once: waits of another thread on this
  // connection end and its later calls fail. The socket stays open until
  // Disconnect, so this is safe from any thread while the owner keeps it.
  void Shutdown();

protected:
  // Takes over a connected socket.
  void Attach(int fd);

  void SendBytes(const void* buffer, std::size_t count) override;
  std::size_t RecvBytes(void* buffer, std::size_t count, int32_t timeoutMs) override;

private:
  friend class TTcpListener;
  // How long a wait of timeoutMs may last under the deadline.
  int32_t Bounded(int32_t timeoutMs) const;

  int FFd = -1;
  // Orders Shutdown from another thread against the closing of the socket,
  // so that it never meets a descriptor number used again.
  std::mutex FCloseLock;
  bool FHasDeadline = false;
  std::chrono::steady_clock::time_point FDeadline;
};

// A client whose host and port are set before Connect.
class TTcpClient : public TTcpConnection {
public:
  TTcpClient() = default;

  std::string Host;
  int32_t Port = 0;
  // SO_RCVBUF and SO_SNDBUF, set before connecting only when larger than
  // the system's autotuning grows the buffer to; otherwise autotuning stays.
  int32_t RecvBufferSize = 0;
  int32_t SendBufferSize = 0;
  // How long Connect tries each address of the host; 0 or less leaves it to
  // the system.
  int32_t ConnectTimeout = 0;

  // Resolves Host (a name or an IPv4 or IPv6 address) and connects to the
  // first of its addresses that answers. A connected client is disconnected
  // first.
  void Connect();
};

// A listening socket bound to an address (loopback unless told otherwise)
// and a port (0: one the system picks, see Port()).
class TTcpListener {
public:
  explicit TTcpListener(int32_t port = 0, const std::string& address = "127.0.0.1", int backlog = 16);
  ~TTcpListener();
  TTcpListener(const TTcpListener&) = delete;
  TTcpListener& operator=(const TTcpListener&) = delete;

  // The port the listener is bound to.
  int32_t Port() const { return FPort; }
  const std::string& Address() const { return FAddress; }

  // Waits at most timeoutMs (negative: without limit) for the next client;
  // null on time-out or once Stop was called. A failure of the system's
  // accept (no descriptor or buffer left) raises ESocketError, or, when
  // failure is given, is left there as its errno with null returned: a server
  // that ran out of descriptors may not even have one for its error path.
  std::unique_ptr<TTcpConnection> Accept(int32_t timeoutMs = -1, int* failure = nullptr);
  // Ends every present and later wait of Accept; safe from any thread.
  void Stop();
  bool Stopped() const { return FStopped.load(); }

private:
  int FFd = -1;
  // A pipe whose reading end wakes the waits of Accept when Stop writes to it.
  int FWakeRead = -1;
  int FWakeWrite = -1;
  int32_t FPort = 0;
  std::string FAddress;
  std::atomic<bool> FStopped{false};
};

}  // namespace platform
QUORB_END_API
