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

int32_t QbDOCreateInstance(const GUID& classID, const GUID& interfaceID, void** obj) {
  TDCOMClientManager* manager = QbDCOMClientManager();
  if (!manager) throw EInvalidOperation("The remote object client is not started");
  // This computer is reached over loopback, where the provider listens by
  // default; its name may resolve to a LAN address, or to nothing at all.
  const std::string& server = QbManagerSettings().Client.ServerName;
  const std::string host = QbIsLocalComputerName(server) ? "127.0.0.1" : server;
  return manager->CreateInstance(host, QbDOClientSettings(), classID, interfaceID, QbDONewProxy, obj);
}
