#include "StgPlugin.h"

#include <dlfcn.h>

#include <cstdlib>

namespace stgtest {

namespace {

void* Library() {
  static void* library = [] {
    void* handle = dlopen(QUORB_STG_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      ADD_FAILURE() << dlerror();
      std::abort();
    }
    return handle;
  }();
  return library;
}

template <class I>
ComPtr<I> NewObject(const GUID& clsid) {
  ComPtr<IQbClassFactory> factory;
  ComPtr<I> object;
  if (GetClassObject()(clsid, IID_IQbClassFactory, factory.ReleaseAndGetVoidAddress()) == S_OK)
    factory->CreateInstance(nullptr, I::Iid, object.ReleaseAndGetVoidAddress());
  return object;
}

}  // namespace

TDllGetClassObject GetClassObject() {
  return reinterpret_cast<TDllGetClassObject>(dlsym(Library(), DllGetClassObjectName));
}

TDllCanUnloadNow CanUnloadNow() {
  return reinterpret_cast<TDllCanUnloadNow>(dlsym(Library(), DllCanUnloadNowName));
}

ComPtr<IQbComStorage> NewStorage() { return NewObject<IQbComStorage>(CLSID_QbComStorage); }

ComPtr<IQbComLocks> NewLocks() { return NewObject<IQbComLocks>(CLSID_QbComLocks); }

Variant Values(const std::vector<Variant>& values) {
  Variant array = Variant::ArrayCreate(0, static_cast<int32_t>(values.size()) - 1, varVariant);
  for (std::size_t i = 0; i < values.size(); ++i) array.Put(static_cast<int32_t>(i), values[i]);
  return array;
}

std::vector<std::string> Texts(const Variant& array) {
  std::vector<std::string> texts;
  for (int32_t i = array.LowBound(1); i <= array.HighBound(1); ++i) texts.push_back(array.Get(i).AsString());
  return texts;
}

std::string LastError(IQbComStorage& storage) {
  std::string text;
  EXPECT_EQ(storage.GetLastErrorText(&text), S_OK);
  return text;
}

ComPtr<IQbComStorage> OpenedStorage() {
  ComPtr<IQbComStorage> storage = NewStorage();
  EXPECT_TRUE(storage);
  if (storage) {
    EXPECT_EQ(storage->OpenStorage("", false, "host", "user"), S_OK) << LastError(*storage);
  }
  return storage;
}

void Write(IQbComStorage& storage, const std::string& key, const std::string& names, const Variant& values) {
  bool ok = false;
  EXPECT_EQ(storage.WriteValuesEx(key, true, false, names, values, &ok), S_OK) << LastError(storage);
  EXPECT_TRUE(ok);
}

Variant Read(IQbComStorage& storage, const std::string& key, const std::string& names) {
  Variant values;
  bool ok = false;
  EXPECT_EQ(storage.ReadValuesEx(key, true, false, names, &values, &ok), S_OK) << LastError(storage);
  EXPECT_TRUE(ok);
  return values;
}

}  // namespace stgtest
