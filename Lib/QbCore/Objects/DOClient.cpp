/*
 * Keeps a per-process list that maps interface GUIDs to proxy class GUIDs, inside state that
 * DOClient_Initialization creates and DOClient_Finalization frees. Lookups scan the entries in
 * order. Registering an unseen interface appends it, and registering a known one overwrites its
 * proxy class.
 */
#include "DOClient.h"

#include <memory>

#include "uFunc.h"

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
  // The new entry gets a null proxy class, so GetProxyCLSID returns GUID_NULL until
  // RegisterProxyObject fills it.
  FEntries.push_back({interfaceID, GUID_NULL});
  return static_cast<int>(FEntries.size() - 1);
}

void TInterfaceProxyRepository::RegisterProxyObject(const GUID& interfaceID, const GUID& proxyClassID) {
  // The cast is sound because ProvideInterfaceEntry never returns -1.
  FEntries[static_cast<std::size_t>(ProvideInterfaceEntry(interfaceID))].ProxyClassID = proxyClassID;
}

GUID TInterfaceProxyRepository::GetProxyCLSID(const GUID& interfaceID) const {
  const int index = GetInterfaceEntry(interfaceID);
  return index < 0 ? GUID_NULL : FEntries[static_cast<std::size_t>(index)].ProxyClassID;
}

TInterfaceProxyRepository* QbInterfaceProxyRepository() { return gState ? &gState->ProxyRepository : nullptr; }

void DOClient_Initialization() {
  // A second initialization keeps the existing repository and its registrations.
  if (!gState) gState = std::make_unique<TClientState>();
}

void DOClient_Finalization() { gState.reset(); }
