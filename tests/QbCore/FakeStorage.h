// An in-memory repository storage for the tests of the repository and its
// descriptors: keys under numbered roots with named variant values, every
// call recorded, and any call made to fail on request.
#pragma once

#include "QbBase.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ComBase.h"
#include "Variant.h"
#include "iQuorbBase.h"
#include "uRepos.h"

namespace testutil {

class TFakeStorage : public TInterfacedImpl<IQbComStorage> {
public:
  struct TWrite {
    std::string Key;
    std::string Names;
    Variant Values;
  };
  using TValues = std::map<std::string, Variant>;

  // What the calls did, one line each: "OpenKey \A", "ReadValuesEx \A TimeStamp".
  std::vector<std::string> Calls;
  std::vector<TWrite> Writes;
  std::string OpenedFor;
  // A call of this name returns E_FAIL with LastError as its text.
  std::string FailingCall;
  std::string LastError = "disk full";
  // Answers ReadValuesEx with this instead of the stored values when set.
  Variant ForcedReadAnswer;
  HRESULT CloseKeyResult = S_OK;

  // Values of a key under a root, created on first use.
  TValues& Key(int32_t root, const std::string& path) { return FKeys[{root, path}]; }
  bool HasKey(int32_t root, const std::string& path) const { return FKeys.count({root, path}) != 0; }
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : Calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  HRESULT SetRootKey(int32_t root) override {
    FRoot = root;
    FCurrent = "\\";
    return Record("SetRootKey " + std::to_string(root));
  }
  HRESULT CloseKey() override {
    Calls.push_back("CloseKey");
    return CloseKeyResult;
  }
  HRESULT OpenStorage(const std::string& fileName, bool exclusive, const std::string& computerName,
                      const std::string& userName) override {
    OpenedFor = fileName + "|" + (exclusive ? "1" : "0") + "|" + computerName + "|" + userName;
    return Record("OpenStorage");
  }
  HRESULT OpenKey(const std::string& key, bool canCreate, bool* opened) override {
    const std::string path = Resolve(key);
    *opened = Reach(path, canCreate);
    if (*opened) FCurrent = path;
    return Record("OpenKey " + path);
  }
  HRESULT ReadValue(const std::string& name, Variant* value) override {
    const TValues& values = FKeys[{FRoot, FCurrent}];
    const auto it = values.find(name);
    *value = it == values.end() ? Variant() : it->second;
    return Record("ReadValue " + name);
  }
  HRESULT ReadValuesEx(const std::string& key, bool canCreate, bool changeCurrent, const std::string& names,
                       Variant* values, bool* ok) override {
    const std::string path = Resolve(key);
    const HRESULT hr = Record("ReadValuesEx " + path + " " + names);
    *ok = Reach(path, canCreate);
    if (!*ok || FAILED(hr)) return hr;
    if (changeCurrent) FCurrent = path;
    if (!ForcedReadAnswer.IsEmpty()) {
      *values = ForcedReadAnswer;
      return hr;
    }
    const std::vector<std::string> list = Split(names);
    *values = Variant::ArrayCreate(0, static_cast<int32_t>(list.size()) - 1, varVariant);
    const TValues& stored = FKeys[{FRoot, path}];
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto it = stored.find(list[i]);
      if (it != stored.end()) values->Put(static_cast<int32_t>(i), it->second);
    }
    return hr;
  }
  HRESULT WriteValuesEx(const std::string& key, bool canCreate, bool changeCurrent, const std::string& names,
                        const Variant& values, bool* ok) override {
    const std::string path = Resolve(key);
    const HRESULT hr = Record("WriteValuesEx " + path + " " + names);
    *ok = Reach(path, canCreate);
    if (!*ok || FAILED(hr)) return hr;
    if (changeCurrent) FCurrent = path;
    Writes.push_back({path, names, values});
    const std::vector<std::string> list = Split(names);
    TValues& stored = FKeys[{FRoot, path}];
    for (std::size_t i = 0; i < list.size(); ++i) stored[list[i]] = values.Get(values.LowBound(1) + static_cast<int32_t>(i));
    return hr;
  }
  HRESULT GetKeyNames(const std::string&, Variant*) override { return E_NOTIMPL; }
  HRESULT GetValueNames(const std::string&, Variant*) override { return E_NOTIMPL; }
  HRESULT DeleteValue(const std::string&, const std::string&, bool*) override { return E_NOTIMPL; }
  HRESULT DeleteKey(const std::string&, bool*) override { return E_NOTIMPL; }
  HRESULT StartTransaction() override { return E_NOTIMPL; }
  HRESULT CommitTransaction() override { return E_NOTIMPL; }
  HRESULT RollbackTransaction() override { return E_NOTIMPL; }
  HRESULT GetLastErrorText(std::string* text) override {
    *text = FError;
    return S_OK;
  }

private:
  HRESULT Record(const std::string& call) {
    Calls.push_back(call);
    const std::string name = call.substr(0, call.find(' '));
    if (name != FailingCall) return S_OK;
    FError = LastError;
    return E_FAIL;
  }
  std::string Resolve(const std::string& key) const { return QbJoinKeyPath(FCurrent, key.empty() ? FCurrent : key); }
  bool Reach(const std::string& path, bool canCreate) {
    if (path == "\\" || HasKey(FRoot, path)) return true;
    if (canCreate) FKeys[{FRoot, path}];
    return canCreate;
  }
  static std::vector<std::string> Split(const std::string& names) {
    std::vector<std::string> list;
    std::size_t start = 0;
    while (start < names.size()) {
      std::size_t end = names.find(';', start);
      if (end == std::string::npos) end = names.size();
      list.push_back(names.substr(start, end - start));
      start = end + 1;
    }
    return list;
  }

  std::map<std::pair<int32_t, std::string>, TValues> FKeys;
  int32_t FRoot = 0;
  std::string FCurrent = "\\";
  std::string FError;
};

// Puts a fake storage into the storage pool for the lifetime of the object,
// so that repository objects take it instead of creating one, and empties
// the pool afterwards.
class ScopedFakeStorage {
public:
  ScopedFakeStorage() : FStorage(new TFakeStorage) {
    Drain();
    QbPushStorageToBuffer(FStorage.get());
  }
  ~ScopedFakeStorage() { Drain(); }
  ScopedFakeStorage(const ScopedFakeStorage&) = delete;
  ScopedFakeStorage& operator=(const ScopedFakeStorage&) = delete;

  TFakeStorage& operator*() const { return *FStorage; }
  TFakeStorage* operator->() const { return FStorage.get(); }
  // Pooled once more, for code that holds two repository objects at a time.
  void PoolAgain() { QbPushStorageToBuffer(FStorage.get()); }

private:
  static void Drain() {
    while (QbPullStorageFromBuffer()) {
    }
  }
  ComPtr<TFakeStorage> FStorage;
};

}  // namespace testutil
