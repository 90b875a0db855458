// The remote object client's connection to one provider host. Requests and
// their replies travel as frames (uIndy) over one TCP connection per host;
// the socket's lock makes each request and its reply one unit, so a socket
// may be shared by threads and by the proxies bound to it.
#pragma once

#include "QbBase.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ComBase.h"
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
  // reply, position 0. Connects first when not connected (again after the
  // provider closed the connection). A failure passes to the caller and
  // closes the connection, whose bytes could no longer be told apart; the
  // next Send connects anew.
  void Send(TStream& stream);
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
};

// Asks the provider behind socket to create an object of classID for
// interfaceID and returns the remote object's identifier. An error reply
// raises EDOError "[class] message" with the provider's help context;
// connection and frame errors pass unchanged.
int32_t QbRemoteCreateObject(TDCOMClientSocket& socket, const GUID& classID, const GUID& interfaceID);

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

// The unit's row: makes the repository, and frees it at the end.
void DOClient_Initialization();
void DOClient_Finalization();

QUORB_END_API
