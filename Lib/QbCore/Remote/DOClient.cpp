/*
 * Implements the client side of remote objects. TDCOMClientManager keeps one TDCOMClientSocket per
 * host. QbRemoteCreateObject, QbRemoteCall and QbRemoteRelease each build a request in a fresh
 * object stream, send it through a socket and decode the reply left in the same stream.
 * CreateInstance looks up the interface's proxy class, creates the remote object, has the factory
 * make a proxy and binds that proxy to the object's identifier and socket. The repository and the
 * manager live together in gState. DOClient_Initialization creates gState and
 * DOClient_Finalization frees it, and the accessors return null outside that span.
 */
#include "DOClient.h"

#include <memory>

#include "DOWire.h"
#include "Format.h"
#include "QbErrors.h"
#include "uError.h"
#include "SuperStream.h"
#include "uBaseObjects.h"
#include "uFunc.h"

TDCOMClientSocket::TDCOMClientSocket(const std::string& host, const TDCOMClientSettings& settings)
    : FHost(host), FSettings(settings), FTcpClient(std::make_unique<TTcpClient>()) {
  // Only the settings are copied here; Send connects on first use.
  FTcpClient->Host = host;
  FTcpClient->Port = settings.Port;
  FTcpClient->RecvBufferSize = settings.RecvBufferSize;
  FTcpClient->SendBufferSize = settings.SendBufferSize;
  FTcpClient->ConnectTimeout = settings.ConnectTimeout;
}

TDCOMClientSocket::~TDCOMClientSocket() = default;

bool TDCOMClientSocket::Connected() {
  std::lock_guard<std::mutex> lock(FSection);
  return FTcpClient->Connected();
}

uint64_t TDCOMClientSocket::Session() {
  std::lock_guard<std::mutex> lock(FSection);
  return FSession;
}

bool TDCOMClientSocket::Alive(uint64_t session) {
  std::lock_guard<std::mutex> lock(FSection);
  return session == FSession && FTcpClient->Connected();
}

void TDCOMClientSocket::Send(TStream& stream, uint64_t session) {
  std::lock_guard<std::mutex> lock(FSection);
  // Session 0 belongs to no connection, so such a call may open one.
  if (session != 0 && (session != FSession || !FTcpClient->Connected()))
    throw EDOSessionEnded("The provider session of this remote object ended; create the object again");
  // The provider would refuse the frame; refused here it costs no connection.
  const int64_t size = stream.Size();
  // The limit depends on whether the frame will be compressed. At CompressionLevel 0 the frame is
  // never compressed, so MaxByteCount applies. At level 6 with MinSizeForCompression 128, a
  // 200-byte request is checked against MaxInflatedSize.
  const bool compressed = FSettings.CompressionLevel > 0 && size > FSettings.MinSizeForCompression;
  const int32_t limit = compressed ? FSettings.FrameLimits.MaxInflatedSize : FSettings.FrameLimits.MaxByteCount;
  if (size > limit)
    throw QbError::CreateFmt(QbErrFrameTooLargeToSend, 2, {static_cast<long long>(size), limit, QbMaxValueBytes});
  FBusy.store(true);
  try {
    if (!FTcpClient->Connected()) {
      FTcpClient->Connect();
      // The first connection becomes session 1. Each reconnect makes the sessions of earlier
      // proxies fail in Alive and Send.
      ++FSession;
    }
    int32_t byteCount = 0;
    QbIndySendStream(FTcpClient.get(), &stream, byteCount, FSettings.SocketBufferSize, FSettings.CompressionLevel,
                     FSettings.MinSizeForCompression);
    QbIndyRecvStream(FTcpClient.get(), &stream, byteCount, FSettings.RecvTimeout, FSettings.FrameLimits);
    // The reply replaces the request in the same stream, and the rewind lets the reader decode it
    // from the start.
    stream.SetPosition(0);
  } catch (...) {
    // A half-sent or half-read frame leaves the connection out of step. The next Send with session
    // 0 reconnects under a new session number.
    FTcpClient->Disconnect();
    FBusy.store(false);
    throw;
  }
  FBusy.store(false);
}

int32_t QbRemoteCreateObject(TDCOMClientSocket& socket, const GUID& classID, const GUID& interfaceID) {
  TObjStream stream(new TQbVariantStream, true, 0);
  QbWriteCreateRequest(stream, classID, interfaceID);
  socket.Send(stream);
  return QbReadCreateReply(stream).ObjectID;
}

TQbCallReply QbRemoteCall(TDCOMClientSocket& socket, int32_t objectID, int32_t method,
                          const std::vector<Variant>& args, uint64_t session) {
  TObjStream stream(new TQbVariantStream, true, 0);
  QbWriteCallRequest(stream, objectID, method, args);
  socket.Send(stream, session);
  return QbReadCallReply(stream);
}

void QbRemoteRelease(TDCOMClientSocket& socket, int32_t objectID, uint64_t session) {
  // The provider already dropped the objects of an ended session.
  if (session != 0 && !socket.Alive(session)) return;
  TObjStream stream(new TQbVariantStream, true, 0);
  QbWriteReleaseRequest(stream, objectID);
  socket.Send(stream, session);
  // The reply is read so that an error reply raises; its values are discarded.
  QbReadCallReply(stream);
}

namespace {

// The unit's process state, made by its start and freed by its end. The
// members end in reverse order: the client manager before the repository.
struct TClientState {
  TInterfaceProxyRepository ProxyRepository;
  TDCOMClientManager ClientManager;
};
std::unique_ptr<TClientState> gState;

}  // namespace

int TInterfaceProxyRepository::GetInterfaceEntry(const GUID& interfaceID) const {
  for (std::size_t i = 0; i < FEntries.size(); ++i)
    if (QbCompareGUIDs(FEntries[i].InterfaceID, interfaceID)) return static_cast<int>(i);
  return -1;
}

int TInterfaceProxyRepository::ProvideInterfaceEntry(const GUID& interfaceID) {
  const int index = GetInterfaceEntry(interfaceID);
  if (index >= 0) return index;
  // A new entry starts with the null GUID, so lookups treat it as having no proxy class until one
  // is registered.
  FEntries.push_back({interfaceID, GUID_NULL});
  return static_cast<int>(FEntries.size() - 1);
}

void TInterfaceProxyRepository::RegisterProxyObject(const GUID& interfaceID, const GUID& proxyClassID) {
  FEntries[static_cast<std::size_t>(ProvideInterfaceEntry(interfaceID))].ProxyClassID = proxyClassID;
}

GUID TInterfaceProxyRepository::GetProxyCLSID(const GUID& interfaceID) const {
  const int index = GetInterfaceEntry(interfaceID);
  // A present but unregistered entry also yields the null GUID.
  return index < 0 ? GUID_NULL : FEntries[static_cast<std::size_t>(index)].ProxyClassID;
}

TDCOMClientSocket* TDCOMClientManager::GetTarget(const std::string& host, const TDCOMClientSettings& settings) {
  if (host.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(FLock);
  // Hosts compare as exact strings, so names differing only in case get separate sockets.
  for (const auto& socket : FSockets)
    if (socket->GetHost() == host) return socket.get();
  // The returned pointer outlives vector growth, since only the unique_ptrs move.
  FSockets.push_back(std::make_unique<TDCOMClientSocket>(host, settings));
  return FSockets.back().get();
}

std::size_t TDCOMClientManager::SocketCount() {
  std::lock_guard<std::mutex> lock(FLock);
  return FSockets.size();
}

int32_t TDCOMClientManager::CreateInstance(const std::string& host, const TDCOMClientSettings& settings,
                                           const GUID& classID, const GUID& interfaceID,
                                           const TQbProxyFactory& makeProxy, void** obj) {
  *obj = nullptr;
  // Outside the unit's lifetime there is no repository, so the result is NoProxy.
  const TInterfaceProxyRepository* proxies = QbInterfaceProxyRepository();
  const GUID proxyClassID = proxies ? proxies->GetProxyCLSID(interfaceID) : GUID_NULL;
  if (QbIsNullGUID(proxyClassID)) return NoProxy;
  TDCOMClientSocket* socket = GetTarget(host, settings);
  if (!socket) return NoHost;
  const int32_t objectID = QbRemoteCreateObject(*socket, classID, interfaceID);
  ComPtr<IQbProxyBinding> proxy;
  try {
    // If the factory throws, the remote object that was just created is released, so the provider
    // does not keep it.
    proxy = makeProxy(proxyClassID);
  } catch (...) {
    QbRemoteRelease(*socket, objectID);
    throw;
  }
  if (!proxy) throw EDOError("The proxy class " + GUIDToString(proxyClassID) + " made no proxy");
  // The proxy takes the socket's current session, which is the one the object was just created in.
  const HRESULT bound = proxy->Bind(objectID, socket, nullptr);
  if (bound != S_OK) throw EDOError(Format("The proxy could not be bound (%x)", {static_cast<uint32_t>(bound)}));
  proxy->QueryInterface(interfaceID, obj);
  return Created;
}

TDCOMClientManager* QbDCOMClientManager() { return gState ? &gState->ClientManager : nullptr; }

TInterfaceProxyRepository* QbInterfaceProxyRepository() { return gState ? &gState->ProxyRepository : nullptr; }

void DOClient_Initialization() {
  // A repeated start keeps the existing state.
  if (!gState) gState = std::make_unique<TClientState>();
}

// Ends the client manager first and its sockets with it, then the repository.
void DOClient_Finalization() { gState.reset(); }
