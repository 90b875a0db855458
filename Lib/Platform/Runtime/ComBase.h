// The COM basics: the 16-byte GUID record, HRESULT codes, IUnknown with
// reference counting, a reference-counted base object and a smart pointer.
#pragma once

#include "QuorbExport.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "Object.h"

QUORB_BEGIN_API
namespace platform {

struct GUID {
  uint32_t D1;
  uint16_t D2;
  uint16_t D3;
  uint8_t D4[8];

  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.D1 != b.D1 || a.D2 != b.D2 || a.D3 != b.D3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.D4[i] != b.D4[i]) return false;
    return true;
  }
};
static_assert(sizeof(GUID) == 16, "GUID keeps the platform's 16-byte layout");

using TGUID = GUID;
using TCLSID = GUID;
using TIID = GUID;
using CLSID = GUID;
using IID = GUID;

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

inline bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }

// "{6F6DC082-1FF4-11D1-8D57-B4B12E3D801B}": upper-case hex, braces included.
std::string GUIDToString(const GUID& guid);
// The inverse of GUIDToString (hex digits in either case); anything else
// raises EConvertError "'%s' is not a valid GUID value".
GUID StringToGUID(const std::string& text);
// A random version-4 GUID; S_OK, or E_FAIL when no random bytes are available.
// The GUID record as the platform stores it: D1, D2 and D3 little-endian,
// then the eight bytes of D4.
void GuidToBytes(const GUID& guid, uint8_t bytes[16]);
GUID GuidFromBytes(const uint8_t bytes[16]);
int32_t CoCreateGuid(GUID& guid);

using HRESULT = int32_t;

inline constexpr HRESULT MakeHResult(uint32_t code) { return static_cast<HRESULT>(code); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002);
inline constexpr HRESULT E_POINTER = MakeHResult(0x80004003);
inline constexpr HRESULT E_ABORT = MakeHResult(0x80004004);
inline constexpr HRESULT E_FAIL = MakeHResult(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005);
inline constexpr HRESULT E_HANDLE = MakeHResult(0x80070006);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111);
inline constexpr HRESULT REGDB_E_READREGDB = MakeHResult(0x80040150);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154);
inline constexpr HRESULT CO_E_NOTINITIALIZED = MakeHResult(0x800401F0);
inline constexpr HRESULT CO_E_APPSINGLEUSE = MakeHResult(0x800401F6);
inline constexpr HRESULT CO_E_DLLNOTFOUND = MakeHResult(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = MakeHResult(0x800401F9);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = MakeHResult(0x80080005);
inline constexpr HRESULT DISP_E_EXCEPTION = MakeHResult(0x80020009);

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// The root interface. Interfaces are classes of pure virtual methods in the
// order of their method table; each declares its identifier as
// `static constexpr GUID Iid`. References are released, never deleted.
class IUnknown {
public:
  static constexpr GUID Iid = IID_IUnknown;
  virtual HRESULT QueryInterface(const GUID& iid, void** obj) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

protected:
  virtual ~IUnknown() = default;
};

// An object living by its reference count: it deletes itself when the last
// reference is released. An object that never received a reference may be
// deleted directly.
class TInterfacedObject : public TObject, public IUnknown {
public:
  TInterfacedObject() = default;
  TInterfacedObject(const TInterfacedObject&) = delete;
  TInterfacedObject& operator=(const TInterfacedObject&) = delete;
  ~TInterfacedObject() override = default;

  HRESULT QueryInterface(const GUID& iid, void** obj) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  int32_t RefCount() const noexcept { return FRefCount.load(); }

protected:
  // Answers the interfaces the object implements: stores the matching
  // interface pointer (without a reference) and returns true. Derived classes
  // answer their own interfaces and then ask the inherited one.
  virtual bool GetInterface(const GUID& iid, void** obj);

private:
  std::atomic<int32_t> FRefCount{0};
};

// Base for a reference-counted class implementing the interfaces Intf...:
// joins their IUnknown methods to TInterfacedObject and answers each Intf::Iid.
template <class... Intf>
class TInterfacedImpl : public TInterfacedObject, public Intf... {
public:
  HRESULT QueryInterface(const GUID& iid, void** obj) override {
    return TInterfacedObject::QueryInterface(iid, obj);
  }
  uint32_t AddRef() override { return TInterfacedObject::AddRef(); }
  uint32_t Release() override { return TInterfacedObject::Release(); }

protected:
  bool GetInterface(const GUID& iid, void** obj) override {
    if (iid == IID_IUnknown) {
      *obj = static_cast<IUnknown*>(static_cast<TInterfacedObject*>(this));
      return true;
    }
    return (TryInterface<Intf>(iid, obj) || ...) || TInterfacedObject::GetInterface(iid, obj);
  }

private:
  template <class I>
  bool TryInterface(const GUID& iid, void** obj) {
    if (!(iid == I::Iid)) return false;
    *obj = static_cast<I*>(this);
    return true;
  }
};

// Holds one reference on an interface.
template <class T>
class ComPtr {
public:
  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}
  // Takes a new reference on p.
  ComPtr(T* p) noexcept : FPtr(p) {
    if (FPtr) FPtr->AddRef();
  }
  ComPtr(const ComPtr& other) noexcept : ComPtr(other.FPtr) {}
  ComPtr(ComPtr&& other) noexcept : FPtr(std::exchange(other.FPtr, nullptr)) {}
  template <class U>
  ComPtr(const ComPtr<U>& other) noexcept : ComPtr(static_cast<T*>(other.get())) {}
  ~ComPtr() { reset(); }

  ComPtr& operator=(const ComPtr& other) noexcept {
    ComPtr(other).swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).swap(*this);
    return *this;
  }
  ComPtr& operator=(T* p) noexcept {
    ComPtr(p).swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  // Releases the held reference.
  void reset() noexcept {
    if (T* p = std::exchange(FPtr, nullptr)) p->Release();
  }
  // Takes over a reference the caller already owns.
  void Attach(T* p) noexcept {
    reset();
    FPtr = p;
  }
  // Gives up the reference without releasing it.
  T* Detach() noexcept { return std::exchange(FPtr, nullptr); }
  void swap(ComPtr& other) noexcept { std::swap(FPtr, other.FPtr); }

  T* get() const noexcept { return FPtr; }
  T* operator->() const noexcept { return FPtr; }
  T& operator*() const noexcept { return *FPtr; }
  explicit operator bool() const noexcept { return FPtr != nullptr; }
  // Releases the held reference and gives the slot to an out parameter.
  T** operator&() noexcept {
    reset();
    return &FPtr;
  }
  // Releases the held reference and gives the slot to a void** out parameter.
  void** ReleaseAndGetVoidAddress() noexcept {
    reset();
    return reinterpret_cast<void**>(&FPtr);
  }

  friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.FPtr == b.FPtr; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) noexcept { return a.FPtr == nullptr; }

private:
  T* FPtr = nullptr;
};

// Asks obj for the interface I; true and a held reference in out on success.
template <class I>
bool Supports(IUnknown* obj, ComPtr<I>& out) {
  out.reset();
  if (!obj) return false;
  void* p = nullptr;
  if (FAILED(obj->QueryInterface(I::Iid, &p)) || !p) return false;
  out.Attach(static_cast<I*>(p));
  return true;
}

}  // namespace platform
QUORB_END_API
