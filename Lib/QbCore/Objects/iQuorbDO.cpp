#include "iQuorbDO.h"

#include "uContain.h"
#include "uError.h"
#include "uObjects.h"

TDCOMClientSettings QbDOClientSettings() {
  const TQbManagerSettings& s = QbManagerSettings();
  TDCOMClientSettings settings;
  settings.Port = s.Server.Port;
  settings.RecvBufferSize = s.Client.RecvBufferSize;
  settings.SendBufferSize = s.Client.SendBufferSize;
  settings.CompressionLevel = s.Client.CompressionLevel;
  settings.MinSizeForCompression = s.Client.MinSizeForCompression;
  settings.SocketBufferSize = s.Client.SocketBufferSize;
  settings.RecvTimeout = s.Client.RecvTimeout;
  return settings;
}

ComPtr<IQbProxyBinding> QbDONewProxy(const GUID& proxyClassID) {
  TQbThreadCollection* libraries = QbLibraryCollection();
  if (!libraries) throw EInvalidOperation("The object manager is not started");
  ComPtr<IQbClassFactory> factory;
  HRESULT hr;
  // Held until the factory is had, so that the library is not unloaded in between.
  libraries->Lock();
  try {
    TQbDllBucket* library = TQbDllBucket::CreateBucket(QbManagerSettings().Client.ProxyDLL);
    hr = library->GetClassObject(proxyClassID, IID_IQbClassFactory, factory.ReleaseAndGetVoidAddress());
  } catch (...) {
    libraries->Unlock();
    throw;
  }
  libraries->Unlock();
  QbOleCheck(hr);
  ComPtr<IQbProxyBinding> proxy;
  QbOleCheck(factory->CreateInstance(nullptr, IID_IQbProxyBinding, proxy.ReleaseAndGetVoidAddress()));
  return proxy;
}

namespace {

TDCOMClientManager& ClientManager() {
  TDCOMClientManager* manager = QbDCOMClientManager();
  if (!manager) throw EInvalidOperation("The remote object client is not started");
  return *manager;
}

// This computer is reached over loopback, where the provider listens by
// default; its name may resolve to a LAN address, or to nothing at all.
std::string ServerHost() {
  const std::string& server = QbManagerSettings().Client.ServerName;
  return QbIsLocalComputerName(server) ? "127.0.0.1" : server;
}

}  // namespace

TDCOMClientSocket* QbDOServerSocket() { return ClientManager().GetTarget(ServerHost(), QbDOClientSettings()); }

int32_t QbDOCreateInstance(const GUID& classID, const GUID& interfaceID, void** obj) {
  return ClientManager().CreateInstance(ServerHost(), QbDOClientSettings(), classID, interfaceID, QbDONewProxy, obj);
}
