// Proxies of the provider's objects. Each proxy holds the identifier of its
// remote object and the socket that reaches it, sends every method as a call
// (DOCall) and tells the provider when it is gone. Asking a proxy for an
// interface it does not stand for asks the remote object, and a yes comes
// back as a new proxy for a new remote object.
#include <atomic>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "DOCall.h"
#include "DOClient.h"
#include "DOProtocol.h"
#include "iQuorbBase.h"

namespace {

// Counts the proxies and class factories that still exist; together with ServerLocks it decides
// what DllCanUnloadNow answers.
constinit std::atomic<long> LiveObjects{0};
// LockServer(true) calls not yet matched by LockServer(false); LockServer never lets it fall below
// zero.
constinit std::atomic<long> ServerLocks{0};

// Inherited privately by every proxy and by the factory, so that each construction and destruction
// moves LiveObjects. Copying is deleted because an implicit copy constructor would not count the
// copy while its destructor still would subtract it.
class TCounted {
public:
  TCounted() noexcept { ++LiveObjects; }
  ~TCounted() { --LiveObjects; }
  TCounted(const TCounted&) = delete;
  TCounted& operator=(const TCounted&) = delete;
};

// The interfaces the library has proxies for.
enum class TProxyKind { None, Unknown, ProviderManager, Storage, Locks };

// Only these four identifiers have proxies here; any other gives None, which the callers turn into
// E_NOINTERFACE or CLASS_E_CLASSNOTAVAILABLE.
TProxyKind KindOfInterface(const GUID& iid) {
  if (iid == IID_IUnknown) return TProxyKind::Unknown;
  if (iid == IID_IQbProviderManager) return TProxyKind::ProviderManager;
  if (iid == IID_IQbComStorage) return TProxyKind::Storage;
  if (iid == IID_IQbComLocks) return TProxyKind::Locks;
  return TProxyKind::None;
}

// The proxy classes are the ones the interface proxy repository names.
TProxyKind KindOfProxyClass(const GUID& clsid) {
  // The first entry whose proxy class matches decides the kind through its interface identifier.
  // An entry whose interface is not among the four still gives None.
  const TInterfaceProxyRepository* proxies = QbInterfaceProxyRepository();
  if (!proxies || clsid == GUID_NULL) return TProxyKind::None;
  for (const auto& entry : proxies->Entries())
    if (entry.ProxyClassID == clsid) return KindOfInterface(entry.InterfaceID);
  return TProxyKind::None;
}

// A proxy of kind; with a socket, bound to objectID of session.
ComPtr<IQbProxyBinding> NewProxy(TProxyKind kind, TDCOMClientSocket* socket = nullptr, int32_t objectID = 0,
                                 uint64_t session = 0);

// What every proxy shares: the binding, the calls, the remote question for
// another interface and the release.
template <class... I>
class TProxy : public TInterfacedImpl<IQbProxyBinding, I...>, private TCounted {
public:
  // An unbound proxy has no remote object to release. A bound one releases in its own session, and
  // a destructor must not throw, so the release's failures are swallowed.
  ~TProxy() override {
    if (!FSocket) return;
    try {
      QbRemoteRelease(*FSocket, FObjectID, FSession);
    } catch (...) {
      // The provider releases what a broken connection leaves behind.
    }
  }

  // The local answer stands when it is S_OK, when there is nowhere to store a result, or when the
  // proxy is unbound. Example: a storage proxy asked for IQbComLocks sends the identifier as text;
  // the remote object answers with a new object ID in values[0], and a fresh locks proxy bound to
  // that ID answers the question locally.
  HRESULT QueryInterface(const GUID& iid, void** obj) override {
    const HRESULT local = TInterfacedImpl<IQbProxyBinding, I...>::QueryInterface(iid, obj);
    if (local == S_OK || !obj || !FSocket) return local;
    const TProxyKind kind = KindOfInterface(iid);
    if (kind == TProxyKind::None) return E_NOINTERFACE;
    std::vector<Variant> values;
    HRESULT hr;
    try {
      hr = Call(QbDOUnknown::QueryInterface, {Variant(GUIDToString(iid))}, values);
    } catch (...) {
      // Call itself is noexcept, so only building the argument list can throw here.
      return E_OUTOFMEMORY;
    }
    if (hr != S_OK) return hr;
    // values[0] exists because Call checks the value count on S_OK. The new proxy's own
    // QueryInterface fills obj; its result is what the caller gets.
    try {
      // The object lives in this proxy's session, whatever the socket does meanwhile.
      ComPtr<IQbProxyBinding> proxy = NewProxy(kind, FSocket, values[0].AsInteger(), FSession);
      return proxy->QueryInterface(iid, obj);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

  HRESULT GetObjectID(int32_t* objectID) override {
    if (!objectID) return E_POINTER;
    *objectID = FObjectID;
    return S_OK;
  }

  // A proxy binds at most once. The session is taken from the socket at this moment, and every
  // later call and the release go through that session.
  HRESULT Bind(int32_t objectID, TDCOMClientSocket* socket, IUnknown* /*reserved*/) override {
    if (!socket) return E_POINTER;
    if (FSocket) return E_UNEXPECTED;
    FObjectID = objectID;
    FSocket = socket;
    FSession = socket->Session();
    return S_OK;
  }

  // Binding to an object that a call of another proxy of session brought.
  void BindInSession(int32_t objectID, TDCOMClientSocket* socket, uint64_t session) noexcept {
    // Unlike Bind, this neither checks nor reads the socket: the session comes from the proxy
    // whose call produced objectID.
    FObjectID = objectID;
    FSocket = socket;
    FSession = session;
  }

protected:
  // Sends method with args; S_OK brings exactly the method's count of
  // values. The remote method's result, or what the failure gives
  // (QbDOCallFailure).
  HRESULT Call(const TQbDOMethod& method, const std::vector<Variant>& args, std::vector<Variant>& values) noexcept {
    // The value count is checked only on S_OK. A failing result comes back with whatever values
    // arrived, and Take never reads them. A wrong count is stored in FLastError, so
    // GetLastErrorText reports it without asking the remote object.
    if (!FSocket) return E_UNEXPECTED;
    try {
      TQbCallReply reply = QbRemoteCall(*FSocket, FObjectID, method.Number, args, FSession);
      if (reply.Result == S_OK && reply.Values.size() != static_cast<std::size_t>(method.Values)) {
        FLastError = "The provider answered with a wrong number of values";
        return DO_E_REMOTEERROR;
      }
      // Each answered call clears the local text, so a later GetLastErrorText asks the remote
      // object for its text.
      FLastError.clear();
      values = std::move(reply.Values);
      return reply.Result;
    } catch (...) {
      return QbDOCallFailure(FLastError);
    }
  }

  // A call without values back.
  HRESULT Call(const TQbDOMethod& method, const std::vector<Variant>& args) noexcept {
    std::vector<Variant> values;
    return Call(method, args, values);
  }

  // Runs convert on the values of a successful call; bad values give
  // DO_E_REMOTEERROR.
  template <class F>
  HRESULT Take(HRESULT hr, F convert) noexcept {
    // convert runs only after S_OK, so its indexing of values relies on Call's count check. A
    // failing HRESULT passes through unchanged.
    if (hr != S_OK) return hr;
    try {
      convert();
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      // An exception other than bad_alloc in convert, such as reading a value as the wrong type,
      // is reported as a remote error with this local text.
      FLastError = "The provider answered with a value of the wrong type";
      return DO_E_REMOTEERROR;
    }
  }

  // The text of the last failure here, else the remote object's.
  HRESULT LastErrorText(const TQbDOMethod& method, std::string* text) noexcept {
    if (!text) return E_POINTER;
    // A local failure text wins. Otherwise the remote call is made, and its own success clears
    // FLastError again.
    if (!FLastError.empty()) {
      try {
        *text = FLastError;
      } catch (...) {
        return E_OUTOFMEMORY;
      }
      return S_OK;
    }
    std::vector<Variant> values;
    return Take(Call(method, {}, values), [&] { *text = values[0].AsString(); });
  }

  // Null until the proxy is bound. Calls, the release and the remote QueryInterface all check it
  // first.
  TDCOMClientSocket* FSocket = nullptr;
  int32_t FObjectID = 0;
  // The connection the object lives in; its calls go through no other.
  uint64_t FSession = 0;
  std::string FLastError;
};

// Builds the argument list; a failure to allocate is answered before any call.
#define QB_ARGS(...)                   \
  std::vector<Variant> args;           \
  try {                                \
    args = {__VA_ARGS__};              \
  } catch (...) {                      \
    return E_OUTOFMEMORY;              \
  }                                    \
  std::vector<Variant> values

// It implements no interface of its own, so it answers only IUnknown and IQbProxyBinding locally
// and asks the remote object about every other interface.
class TUnknownProxy : public TProxy<> {};

class TProviderManagerProxy : public TProxy<IQbProviderManager> {
public:
  // obj is cleared first, so any failure leaves it null. The remote object comes back as an ID and
  // is wrapped in an Unknown proxy in the same session; asking that proxy for a specific interface
  // later goes back to the provider.
  HRESULT CreateObject(const GUID& classID, IUnknown** obj) override {
    if (!obj) return E_POINTER;
    *obj = nullptr;
    QB_ARGS(Variant(GUIDToString(classID)));
    return Take(Call(QbDOProviderManager::CreateObject, args, values), [&] {
      ComPtr<IQbProxyBinding> proxy = NewProxy(TProxyKind::Unknown, FSocket, values[0].AsInteger(), FSession);
      proxy->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(obj));
    });
  }
  HRESULT Logon(const std::string& userName, const std::string& computerName, const std::string& version) override {
    QB_ARGS(Variant(userName), Variant(computerName), Variant(version));
    // values is only a buffer here; Logon returns no values, and the result is the remote HRESULT.
    return Call(QbDOProviderManager::Logon, args, values);
  }
};

class TStorageProxy : public TProxy<IQbComStorage> {
public:
  HRESULT SetRootKey(int32_t root) override {
    QB_ARGS(Variant(root));
    return Call(QbDOStorage::SetRootKey, args, values);
  }
  HRESULT CloseKey() override { return Call(QbDOStorage::CloseKey, {}); }
  HRESULT OpenStorage(const std::string& fileName, bool exclusive, const std::string& computerName,
                      const std::string& userName) override {
    QB_ARGS(Variant(fileName), Variant(exclusive), Variant(computerName), Variant(userName));
    return Call(QbDOStorage::OpenStorage, args, values);
  }
  HRESULT OpenKey(const std::string& key, bool canCreate, bool* opened) override {
    if (!opened) return E_POINTER;
    QB_ARGS(Variant(key), Variant(canCreate));
    // *opened is written only when the call succeeds; on failure it keeps the caller's value.
    return Take(Call(QbDOStorage::OpenKey, args, values), [&] { *opened = values[0].AsBoolean(); });
  }
  HRESULT ReadValue(const std::string& name, Variant* value) override {
    if (!value) return E_POINTER;
    QB_ARGS(Variant(name));
    // The local vector is dropped right after, so the value is moved out rather than copied.
    return Take(Call(QbDOStorage::ReadValue, args, values), [&] { *value = std::move(values[0]); });
  }
  HRESULT ReadValuesEx(const std::string& key, bool canCreate, bool changeCurrent, const std::string& names,
                       Variant* result, bool* ok) override {
    if (!result || !ok) return E_POINTER;
    QB_ARGS(Variant(key), Variant(canCreate), Variant(changeCurrent), Variant(names));
    // The provider answers with the read value first and the success flag second.
    return Take(Call(QbDOStorage::ReadValuesEx, args, values), [&] {
      *ok = values[1].AsBoolean();
      *result = std::move(values[0]);
    });
  }
  HRESULT WriteValuesEx(const std::string& key, bool canCreate, bool changeCurrent, const std::string& names,
                        const Variant& written, bool* ok) override {
    if (!ok) return E_POINTER;
    QB_ARGS(Variant(key), Variant(canCreate), Variant(changeCurrent), Variant(names));
    // The value, maybe megabytes, is copied once rather than twice through a list.
    try {
      args.push_back(written);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    // With the value appended the call carries five arguments; only the flag comes back.
    return Take(Call(QbDOStorage::WriteValuesEx, args, values), [&] { *ok = values[0].AsBoolean(); });
  }
  HRESULT GetKeyNames(const std::string& key, Variant* names) override {
    return Names(QbDOStorage::GetKeyNames, key, names);
  }
  HRESULT GetValueNames(const std::string& key, Variant* names) override {
    return Names(QbDOStorage::GetValueNames, key, names);
  }
  HRESULT DeleteValue(const std::string& key, const std::string& name, bool* deleted) override {
    if (!deleted) return E_POINTER;
    QB_ARGS(Variant(key), Variant(name));
    return Take(Call(QbDOStorage::DeleteValue, args, values), [&] { *deleted = values[0].AsBoolean(); });
  }
  HRESULT DeleteKey(const std::string& key, bool* deleted) override {
    if (!deleted) return E_POINTER;
    QB_ARGS(Variant(key));
    return Take(Call(QbDOStorage::DeleteKey, args, values), [&] { *deleted = values[0].AsBoolean(); });
  }
  HRESULT GetLastErrorText(std::string* text) override { return LastErrorText(QbDOStorage::GetLastErrorText, text); }
  HRESULT StartTransaction() override { return Call(QbDOStorage::StartTransaction, {}); }
  HRESULT CommitTransaction() override { return Call(QbDOStorage::CommitTransaction, {}); }
  HRESULT RollbackTransaction() override { return Call(QbDOStorage::RollbackTransaction, {}); }

private:
  // GetKeyNames and GetValueNames differ only in the method they send; each expects the names as
  // one Variant.
  HRESULT Names(const TQbDOMethod& method, const std::string& key, Variant* names) noexcept {
    if (!names) return E_POINTER;
    QB_ARGS(Variant(key));
    return Take(Call(method, args, values), [&] { *names = values[0]; });
  }
};

class TLocksProxy : public TProxy<IQbComLocks> {
public:
  // *granted is set only when the remote call succeeds. A refused lock is S_OK with false, not a
  // failing HRESULT.
  HRESULT Lock(const std::string& name, bool* granted) override {
    if (!granted) return E_POINTER;
    QB_ARGS(Variant(name));
    return Take(Call(QbDOLocks::Lock, args, values), [&] { *granted = values[0].AsBoolean(); });
  }
  HRESULT Unlock(const std::string& name) override {
    QB_ARGS(Variant(name));
    return Call(QbDOLocks::Unlock, args, values);
  }
  HRESULT GetLastErrorText(std::string* text) override { return LastErrorText(QbDOLocks::GetLastErrorText, text); }
};

#undef QB_ARGS

template <class P>
ComPtr<IQbProxyBinding> MakeProxy(TDCOMClientSocket* socket, int32_t objectID, uint64_t session) {
  // Without a socket the proxy stays unbound until its owner calls Bind, as with proxies made by
  // the class factory.
  P* proxy = new P;
  if (socket) proxy->BindInSession(objectID, socket, session);
  return ComPtr<IQbProxyBinding>(proxy);
}

// None has no proxy class. Throwing bad_alloc makes every caller here answer E_OUTOFMEMORY instead
// of handing back a null proxy.
ComPtr<IQbProxyBinding> NewProxy(TProxyKind kind, TDCOMClientSocket* socket, int32_t objectID, uint64_t session) {
  switch (kind) {
    case TProxyKind::Unknown: return MakeProxy<TUnknownProxy>(socket, objectID, session);
    case TProxyKind::ProviderManager: return MakeProxy<TProviderManagerProxy>(socket, objectID, session);
    case TProxyKind::Storage: return MakeProxy<TStorageProxy>(socket, objectID, session);
    case TProxyKind::Locks: return MakeProxy<TLocksProxy>(socket, objectID, session);
    case TProxyKind::None: break;
  }
  throw std::bad_alloc();
}

// DllGetClassObject makes a new factory for each request. The factory counts in LiveObjects, so
// the library stays loaded while anyone holds one.
class TProxyClassFactory : public TInterfacedImpl<IQbClassFactory>, private TCounted {
public:
  explicit TProxyClassFactory(TProxyKind kind) : FKind(kind) {}

  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** obj) override {
    if (!obj) return E_POINTER;
    *obj = nullptr;
    // Aggregation is refused because a proxy's QueryInterface may answer through the remote
    // object, not through an outer object.
    if (outer) return CLASS_E_NOAGGREGATION;
    try {
      // Each instance is a fresh, unbound proxy of the factory's kind, and the requested interface
      // is answered by that proxy's QueryInterface.
      return NewProxy(FKind)->QueryInterface(iid, obj);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }

  // An unlock without a matching lock is ignored, so the count never goes negative.
  HRESULT LockServer(bool lock) override {
    if (lock) ++ServerLocks;
    else if (ServerLocks > 0) --ServerLocks;
    return S_OK;
  }

private:
  TProxyKind FKind;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid,
                                                                             void** obj) {
  if (!obj) return E_POINTER;
  *obj = nullptr;
  try {
    // A class is available only if the interface proxy repository names it and its interface is
    // one of the four kinds.
    const TProxyKind kind = KindOfProxyClass(clsid);
    if (kind == TProxyKind::None) return CLASS_E_CLASSNOTAVAILABLE;
    ComPtr<IQbClassFactory> factory(new TProxyClassFactory(kind));
    // The factory's QueryInterface decides whether iid is served; on refusal the local ComPtr is
    // the factory's only holder.
    return factory->QueryInterface(iid, obj);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  // S_FALSE while any proxy or factory still exists or any LockServer(true) is unmatched.
  return LiveObjects == 0 && ServerLocks == 0 ? S_OK : S_FALSE;
}

// The exported functions must keep exactly the signatures of TDllGetClassObject and
// TDllCanUnloadNow; a change to either stops the build here.
static_assert(std::is_same_v<decltype(&DllGetClassObject), TDllGetClassObject>);
static_assert(std::is_same_v<decltype(&DllCanUnloadNow), TDllCanUnloadNow>);
