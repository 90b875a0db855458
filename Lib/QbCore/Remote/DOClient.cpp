#include "DOClient.h"

#include "DOWire.h"
#include "SuperStream.h"
#include "uBaseObjects.h"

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
