// The library's exports: the class objects of the storage and lock classes,
// and whether the library may be unloaded.
#include "StgModule.h"

#include <atomic>
#include <type_traits>

#include "StgBackends.h"
#include "StgLocks.h"
#include "StgStorage.h"
#include "iQuorbBase.h"

namespace qbstg {

namespace {

constinit std::atomic<long> LiveObjects{0};
constinit std::atomic<long> ServerLocks{0};

// Hands out the storage or the lock class, whichever it was made for.
class TStgClassFactory : public TInterfacedImpl<IQbClassFactory>, private TStgCounted {
public:
  explicit TStgClassFactory(const GUID& clsid) : FClsid(clsid) {}

  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** obj) override {
    if (!obj) return E_POINTER;
    *obj = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    try {
      if (FClsid == CLSID_QbComStorage) return Answer(ComPtr<IQbComStorage>(new TQbStorage), iid, obj);
      return Answer(ComPtr<IQbComLocks>(new TQbLocks), iid, obj);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

  HRESULT LockServer(bool lock) override {
    LockLibrary(lock);
    return S_OK;
  }

private:
  // The new object lives as long as the answer holds a reference.
  template <class I>
  static HRESULT Answer(const ComPtr<I>& object, const GUID& iid, void** obj) {
    return object->QueryInterface(iid, obj);
  }

  GUID FClsid;
};

}  // namespace

TStgCounted::TStgCounted() noexcept { ++LiveObjects; }

TStgCounted::~TStgCounted() { --LiveObjects; }

void LockLibrary(bool lock) noexcept {
  if (lock) ++ServerLocks;
  else if (ServerLocks > 0) --ServerLocks;
}

bool LibraryCanUnload() noexcept { return LiveObjects == 0 && ServerLocks == 0; }

HRESULT Failed(std::string& lastError, HRESULT code, const char* text) noexcept {
  try {
    lastError = text;
  } catch (...) {
    lastError.clear();
  }
  return code;
}

HRESULT CopyLastError(const std::string& lastError, std::string* text) noexcept {
  if (!text) return E_POINTER;
  try {
    *text = lastError;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace qbstg

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid,
                                                                             void** obj) {
  if (!obj) return E_POINTER;
  *obj = nullptr;
  if (!(clsid == CLSID_QbComStorage) && !(clsid == CLSID_QbComLocks)) return CLASS_E_CLASSNOTAVAILABLE;
  try {
    ComPtr<IQbClassFactory> factory(new qbstg::TStgClassFactory(clsid));
    return factory->QueryInterface(iid, obj);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return qbstg::LibraryCanUnload() ? S_OK : S_FALSE;
}

extern "C" __attribute__((visibility("default"))) HRESULT QbGetDefaultStore(std::string* store) {
  if (!store) return E_POINTER;
  try {
    // The name guards a store and may be shown: never with a password.
    const std::string path = qbstg::DefaultDatabasePath();
    *store = qbstg::BackendOf(path).Shown(path);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// The exports keep the shapes the loader looks them up by.
static_assert(std::is_same_v<decltype(&DllGetClassObject), TDllGetClassObject>);
static_assert(std::is_same_v<decltype(&DllCanUnloadNow), TDllCanUnloadNow>);
static_assert(std::is_same_v<decltype(&QbGetDefaultStore), TQbGetDefaultStore>);
