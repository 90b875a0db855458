// Interfaces shared between the framework and the libraries it loads: the
// class factory a library hands out, and the configuration repository's
// storage and lock services. Every method returns an HRESULT and lets no
// exception out, so that a library built apart can serve them.
#pragma once

#include "QbBase.h"

#include <string>

#include "ComBase.h"
#include "Variant.h"

QUORB_BEGIN_API

inline constexpr GUID IID_IQbClassFactory = {0x76B19120, 0x52E3, 0x11D5, {0xA0, 0xBB, 0x00, 0x10, 0x60, 0x90, 0x27, 0x21}};
// The repository's lock service and the class that provides it.
inline constexpr GUID IID_IQbComLocks = {0xD3CDE403, 0x4967, 0x11D1, {0xBB, 0x67, 0x00, 0x20, 0xAF, 0xF9, 0x25, 0x37}};
inline constexpr GUID CLSID_QbComLocks = {0xD3CDE404, 0x4967, 0x11D1, {0xBB, 0x67, 0x00, 0x20, 0xAF, 0xF9, 0x25, 0x37}};
// The repository's storage and the class that provides it.
inline constexpr GUID IID_IQbComStorage = {0x6F6DC081, 0x1FF4, 0x11D1, {0x8D, 0x57, 0xB4, 0xB1, 0x2E, 0x3D, 0x80, 0x1B}};
inline constexpr GUID CLSID_QbComStorage = {0x6F6DC082, 0x1FF4, 0x11D1, {0x8D, 0x57, 0xB4, 0xB1, 0x2E, 0x3D, 0x80, 0x1B}};

// Laid out like COM's class factory.
class IQbClassFactory : public IUnknown {
public:
  static constexpr GUID Iid = IID_IQbClassFactory;
  // outer must be null: no class of this system aggregates.
  virtual HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** obj) = 0;
  virtual HRESULT LockServer(bool lock) = 0;
};

// The two exports of a class library, looked up by these names.
using TDllGetClassObject = HRESULT (*)(const GUID& clsid, const GUID& iid, void** obj);
using TDllCanUnloadNow = HRESULT (*)();
inline constexpr const char* DllGetClassObjectName = "DllGetClassObject";
inline constexpr const char* DllCanUnloadNowName = "DllCanUnloadNow";
// A storage library may also say which store its storage opens by default (a
// file's full path), so that the single-instance guard is named after the
// store it protects.
using TQbGetDefaultStore = HRESULT (*)(std::string* store);
inline constexpr const char* QbGetDefaultStoreName = "QbGetDefaultStore";

// Named locks shared by every party using the same storage.
class IQbComLocks : public IUnknown {
public:
  static constexpr GUID Iid = IID_IQbComLocks;
  // granted is true when the lock is now held by this object.
  virtual HRESULT Lock(const std::string& name, bool* granted) = 0;
  virtual HRESULT Unlock(const std::string& name) = 0;
  // The text of this object's last failed call ("" when none), for messages.
  virtual HRESULT GetLastErrorText(std::string* text) = 0;
};

// A hierarchical store of keys under numbered roots, each key holding named
// variant values. Key paths separate names with "\"; "names" arguments list
// value names separated by ";" (a trailing ";" is allowed). The methods up to
// WriteValuesEx are the ones the repository calls, in this order; the ones
// after them serve the command-line tools.
class IQbComStorage : public IUnknown {
public:
  static constexpr GUID Iid = IID_IQbComStorage;
  // Later key paths are taken under this root.
  virtual HRESULT SetRootKey(int32_t root) = 0;
  // Ends the use of the current key.
  virtual HRESULT CloseKey() = 0;
  virtual HRESULT OpenStorage(const std::string& fileName, bool exclusive, const std::string& computerName,
                              const std::string& userName) = 0;
  // opened: the key exists (or was created) and is now current.
  virtual HRESULT OpenKey(const std::string& key, bool canCreate, bool* opened) = 0;
  // The value of that name in the current key; empty when it has none.
  virtual HRESULT ReadValue(const std::string& name, Variant* value) = 0;
  // values: a variant array 0..n-1 of variants, one per name (empty for a
  // name without a value); ok: the key could be opened (or created).
  virtual HRESULT ReadValuesEx(const std::string& key, bool canCreate, bool changeCurrent, const std::string& names,
                               Variant* values, bool* ok) = 0;
  // values: a variant array with one element per name, stored in one
  // transaction; ok: the values were stored.
  virtual HRESULT WriteValuesEx(const std::string& key, bool canCreate, bool changeCurrent, const std::string& names,
                                const Variant& values, bool* ok) = 0;
  // The names of the subkeys and of the values of a key, each as a variant
  // array of texts in byte order (empty arrays for a missing key).
  virtual HRESULT GetKeyNames(const std::string& key, Variant* names) = 0;
  virtual HRESULT GetValueNames(const std::string& key, Variant* names) = 0;
  // deleted: the value (or the key with its subkeys and values) existed.
  virtual HRESULT DeleteValue(const std::string& key, const std::string& name, bool* deleted) = 0;
  virtual HRESULT DeleteKey(const std::string& key, bool* deleted) = 0;
  // The text of this object's last failed call ("" when none), for messages.
  virtual HRESULT GetLastErrorText(std::string* text) = 0;
  // A transaction of this connection: the changes made between
  // StartTransaction and CommitTransaction are stored all together, or none
  // of them after RollbackTransaction, or when the connection ends first
  // (its process killed included). Other connections' writes wait meanwhile.
  // CloseKey, and opening the storage again, roll an open transaction back.
  virtual HRESULT StartTransaction() = 0;
  virtual HRESULT CommitTransaction() = 0;
  virtual HRESULT RollbackTransaction() = 0;
};

QUORB_END_API
