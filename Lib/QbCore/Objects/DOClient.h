// The remote object client. A local proxy object stands for each object that
// lives in the provider process; the interface proxy repository records which
// proxy class stands for which interface. It is filled once at start (the
// object manager registers its proxies) and only read afterwards.
#pragma once

#include "QbBase.h"

#include <vector>

#include "ComBase.h"
#include "Object.h"

QUORB_BEGIN_API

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
