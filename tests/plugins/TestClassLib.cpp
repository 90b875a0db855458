// A class library as the framework loads them: DllGetClassObject hands out a
// class factory for the storage class, DllCanUnloadNow says whether any of
// its objects or server locks remain.
#include <atomic>
#include <type_traits>

#include "TestClassLib.h"
#include "iQuorbBase.h"

namespace {

// Counts living TGreeting and TFactory objects plus net server locks; DllCanUnloadNow and
// TestClassLibUsers both read it.
std::atomic<int32_t> gUsers{0};

class TGreeting : public TInterfacedImpl<ITestGreeting> {
public:
  TGreeting() { ++gUsers; }
  ~TGreeting() override { --gUsers; }
  HRESULT Greet(std::string* text) override {
    if (!text) return E_POINTER;
    *text = TestGreetingText;
    return S_OK;
  }
};

class TFactory : public TInterfacedImpl<IQbClassFactory> {
public:
  TFactory() { ++gUsers; }
  ~TFactory() override { --gUsers; }
  // Refuses aggregation with CLASS_E_NOAGGREGATION. Otherwise it creates a greeting and asks it
  // for iid, and that call's result becomes the factory's result.
  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** obj) override {
    if (!obj) return E_POINTER;
    *obj = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    ComPtr<TGreeting> greeting(new TGreeting);
    return greeting->QueryInterface(iid, obj);
  }
  // Each lock adds one and each unlock subtracts one, with no check that they balance.
  HRESULT LockServer(bool lock) override {
    gUsers += lock ? 1 : -1;
    return S_OK;
  }
};

}  // namespace

// Clears obj first, so any failure leaves it null; only CLSID_QbComStorage is served.
extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid,
                                                                            void** obj) {
  if (!obj) return E_POINTER;
  *obj = nullptr;
  if (!(clsid == CLSID_QbComStorage)) return CLASS_E_CLASSNOTAVAILABLE;
  ComPtr<TFactory> factory(new TFactory);
  return factory->QueryInterface(iid, obj);
}

// S_OK only once no objects or locks remain, otherwise S_FALSE.
extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return gUsers == 0 ? S_OK : S_FALSE; }

extern "C" __attribute__((visibility("default"))) int32_t TestClassLibUsers() { return gUsers; }

// Ties both exports to the function types that loaders use to call them.
static_assert(std::is_same_v<decltype(&DllGetClassObject), TDllGetClassObject>);
static_assert(std::is_same_v<decltype(&DllCanUnloadNow), TDllCanUnloadNow>);
