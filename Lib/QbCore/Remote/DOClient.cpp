#include "DOClient.h"

#include <memory>

#include "DOWire.h"
#include "SuperStream.h"
#include "uBaseObjects.h"
#include "uFunc.h"

TDCOMClientSocket::TDCOMClientSocket(const std::string& host, const TDCOMClientSettings& settings)
    : FHost(host), FSettings(settings), FTcpClient(std::make_unique<TTcpClient>()) {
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

void TDCOMClientSocket::Send(TStream& stream) {
  std::lock_guard<std::mutex> lock(FSection);
  FBusy.store(true);
  try {
    if (!FTcpClient->Connected()) FTcpClient->Connect();
    int32_t byteCount = 0;
    QbIndySendStream(FTcpClient.get(), &stream, byteCount, FSettings.SocketBufferSize, FSettings.CompressionLevel,
                     FSettings.MinSizeForCompression);
    QbIndyRecvStream(FTcpClient.get(), &stream, byteCount, FSettings.RecvTimeout, FSettings.FrameLimits);
    stream.SetPosition(0);
  } catch (...) {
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

namespace {

// The unit's process state, made by its start and freed by its end.
struct TClientState {
  TInterfaceProxyRepository ProxyRepository;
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
  FEntries.push_back({interfaceID, GUID_NULL});
  return static_cast<int>(FEntries.size() - 1);
}

void TInterfaceProxyRepository::RegisterProxyObject(const GUID& interfaceID, const GUID& proxyClassID) {
  FEntries[static_cast<std::size_t>(ProvideInterfaceEntry(interfaceID))].ProxyClassID = proxyClassID;
}

GUID TInterfaceProxyRepository::GetProxyCLSID(const GUID& interfaceID) const {
  const int index = GetInterfaceEntry(interfaceID);
  return index < 0 ? GUID_NULL : FEntries[static_cast<std::size_t>(index)].ProxyClassID;
}

TInterfaceProxyRepository* QbInterfaceProxyRepository() { return gState ? &gState->ProxyRepository : nullptr; }

void DOClient_Initialization() {
  if (!gState) gState = std::make_unique<TClientState>();
}

void DOClient_Finalization() { gState.reset(); }
