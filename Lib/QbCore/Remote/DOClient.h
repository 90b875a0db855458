// The remote object client's connection to one provider host. Requests and
// their replies travel as frames (uIndy) over one TCP connection per host;
// the socket's lock makes each request and its reply one unit, so a socket
// may be shared by threads and by the proxies bound to it.
#pragma once

#include "QbBase.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ComBase.h"
#include "DOCall.h"
#include "Socket.h"
#include "Streams.h"
#include "uIndy.h"

QUORB_BEGIN_API

// The [Client] settings a connection uses (and Port of [Server]), filled by
// whoever creates the socket.
struct TDCOMClientSettings {
  int32_t Port = 8090;
  int32_t RecvBufferSize = 32768;
  int32_t SendBufferSize = 32768;
  int32_t CompressionLevel = 0;
  int32_t MinSizeForCompression = 128;
  // The blocks in which a request leaves the write buffer.
  int32_t SocketBufferSize = 65536;
  // Milliseconds each read of a reply may wait for data; IdTimeoutInfinite
  // waits without limit.
  int32_t RecvTimeout = IdTimeoutInfinite;
  // Milliseconds a connection attempt may take; 0 leaves it to the system.
  int32_t ConnectTimeout = 0;
  TQbFrameLimits FrameLimits;
};

class TDCOMClientSocket : public TObject {
public:
  // No connection is made yet.
  TDCOMClientSocket(const std::string& host, const TDCOMClientSettings& settings);
  // Disconnects when connected.
  ~TDCOMClientSocket() override;
  TDCOMClientSocket(const TDCOMClientSocket&) = delete;
  TDCOMClientSocket& operator=(const TDCOMClientSocket&) = delete;

  std::string GetHost() const { return FHost; }
  // Sends the whole stream as a request and replaces its content with the
  // reply, position 0. A failure passes to the caller and closes the
  // connection, whose bytes could no longer be told apart; a request larger
  // than the frame limits raises QbError 9803 before anything is sent.
  // Session 0: connects first when not connected (again after the provider
  // closed the connection); each new connection is a new session, since the
  // provider keeps a connection's objects and logon only while it lasts.
  // Any other session: the request goes only through that connection; when
  // it has ended, EDOSessionEnded is raised and nothing is sent, so that an
  // object's id never reaches a session that gave it to someone else.
  void Send(TStream& stream, uint64_t session = 0);
  // The number of the current or last connection; 0 before the first.
  uint64_t Session();
  // Whether the connection of session is still open.
  bool Alive(uint64_t session);
  // True while a request and its reply are under way.
  bool Busy() const { return FBusy.load(); }
  // Whether the connection is open; one the provider closed is closed here.
  bool Connected();

private:
  std::string FHost;
  TDCOMClientSettings FSettings;
  std::unique_ptr<TTcpClient> FTcpClient;
  std::mutex FSection;
  std::atomic<bool> FBusy{false};
  uint64_t FSession = 0;
};

// A remote object whose provider session ended (the connection was lost or
// the provider dropped it); the object must be created again.
QUORB_DECLARE_EXCEPTION(EDOSessionEnded, Exception);

// Asks the provider behind socket to create an object of classID for
// interfaceID and returns the remote object's identifier. An error reply
// raises EDOError "[class] message" with the provider's help context;
// connection and frame errors pass unchanged.
int32_t QbRemoteCreateObject(TDCOMClientSocket& socket, const GUID& classID, const GUID& interfaceID);

// Sends a call of a proxy and reads its reply; an error reply raises
// EDOError, connection and frame errors pass unchanged.
// session is the one the object was created in (TDCOMClientSocket::Send).
TQbCallReply QbRemoteCall(TDCOMClientSocket& socket, int32_t objectID, int32_t method,
                          const std::vector<Variant>& args, uint64_t session = 0);
// Tells the provider that the proxy of the remote object is gone; nothing
// is sent when the object's session has ended.
void QbRemoteRelease(TDCOMClientSocket& socket, int32_t objectID, uint64_t session = 0);

// The interface under which proxy objects are created. Bind ties a new proxy
// to its remote object and the socket that reaches it (the client manager
// owns the socket and outlives the proxies); the proxy belongs to the
// socket's current session. reserved is always null.
inline constexpr GUID IID_IQbProxyBinding = {0x9BFD1E24, 0x3963, 0x11D5, {0xA0, 0xBB, 0x00, 0x10, 0x60, 0x90, 0x27, 0x21}};
class IQbProxyBinding : public IUnknown {
public:
  static constexpr GUID Iid = IID_IQbProxyBinding;
  // 0 before Bind.
  virtual HRESULT GetObjectID(int32_t* objectID) = 0;
  virtual HRESULT Bind(int32_t objectID, TDCOMClientSocket* socket, IUnknown* reserved) = 0;
};

// A local proxy object stands for each object that lives in the provider
// process; the interface proxy repository records which proxy class stands
// for which interface. It is filled once at start (the object manager
// registers its proxies) and only read afterwards.
class TInterfaceProxyRepository : public TObject {
public:
  struct TEntry {
    GUID InterfaceID;
    // The null GUID until a proxy class is registered.
    GUID ProxyClassID;
  };

  // The index of the entry for the interface, or -1.
  int GetInterfaceEntry(const GUID& interfaceID) const;
  // The index of the entry for the interface, appended (without a proxy
  // class) when missing.
  int ProvideInterfaceEntry(const GUID& interfaceID);
  // A later registration for the same interface replaces the earlier one.
  void RegisterProxyObject(const GUID& interfaceID, const GUID& proxyClassID);
  // The null GUID when the interface has no entry.
  GUID GetProxyCLSID(const GUID& interfaceID) const;

  // In registration order; one entry per interface.
  const std::vector<TEntry>& Entries() const { return FEntries; }

private:
  std::vector<TEntry> FEntries;
};

// The process's repository; null outside the unit's lifetime.
TInterfaceProxyRepository* QbInterfaceProxyRepository();

// Makes the proxy object of a proxy class, under the binding interface.
using TQbProxyFactory = std::function<ComPtr<IQbProxyBinding>(const GUID& proxyClassID)>;

// One socket per provider host, made on first need and kept until the
// manager ends. The list is locked, so two threads asking for a new host at
// once get one socket.
class TDCOMClientManager : public TObject {
public:
  // Results of CreateInstance.
  static constexpr int32_t Created = 0;
  static constexpr int32_t NoProxy = 1;
  static constexpr int32_t NoHost = 3;

  // The socket for host (case counts), made with settings the first time;
  // null for an empty host.
  TDCOMClientSocket* GetTarget(const std::string& host, const TDCOMClientSettings& settings);
  // Creates classID in the provider at host and hands out its proxy for
  // interfaceID (bound through makeProxy's binding interface). Created, or
  // NoProxy (no proxy class for the interface) or NoHost, both without
  // sending anything. Errors of the connection, an error reply (EDOError)
  // and the proxy factory's errors pass to the caller.
  int32_t CreateInstance(const std::string& host, const TDCOMClientSettings& settings, const GUID& classID,
                         const GUID& interfaceID, const TQbProxyFactory& makeProxy, void** obj);
  std::size_t SocketCount();

private:
  std::mutex FLock;
  std::vector<std::unique_ptr<TDCOMClientSocket>> FSockets;
};

// The process's client manager; null outside the unit's lifetime.
TDCOMClientManager* QbDCOMClientManager();

// The unit's row: makes the repository and the client manager, and frees
// them at the end (the manager first).
void DOClient_Initialization();
void DOClient_Finalization();

QUORB_END_API
