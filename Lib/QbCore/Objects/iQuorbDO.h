// The object manager's side of the remote object client: the client
// manager's settings from the manager settings, and the proxies made from
// the proxy library (ProxyDLL).
#pragma once

#include "QbBase.h"

#include <cstdint>

#include "ComBase.h"
#include "DOClient.h"

QUORB_BEGIN_API

// The [Client] settings of the manager (and Port of [Server]) for a socket.
TDCOMClientSettings QbDOClientSettings();
// The proxy object of a proxy class from the proxy library; raises 1701
// when the library cannot be loaded and QbOleError for the library's own
// failures.
ComPtr<IQbProxyBinding> QbDONewProxy(const GUID& proxyClassID);
// The client manager's socket for the host ServerName.
TDCOMClientSocket* QbDOServerSocket();
// TDCOMClientManager::CreateInstance at the host ServerName with the
// manager's settings and proxies.
int32_t QbDOCreateInstance(const GUID& classID, const GUID& interfaceID, void** obj);

QUORB_END_API
