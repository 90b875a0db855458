// The repository's storage: keys under numbered roots, each holding named
// variant values, kept in one database file or on a PostgreSQL server.
//
// A key path is absolute when it begins with "\" and relative to the
// current key otherwise; "" is the current key. The current key is the
// root key of the current root after SetRootKey, CloseKey, OpenStorage and
// a failed OpenKey; OpenKey, and ReadValuesEx/WriteValuesEx with
// changeCurrent, move it. Names do not differ by case alone.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ComBase.h"
#include "StgStore.h"
#include "StgModule.h"
#include "iQuorbBase.h"

namespace qbstg {

class TQbStorage : public TInterfacedImpl<IQbComStorage>, private TStgCounted {
public:
  HRESULT SetRootKey(int32_t root) override;
  HRESULT CloseKey() override;
  // An empty file name opens DefaultDatabasePath(); a "postgresql://"
  // address opens that database. The computer and user names choose
  // nothing, as the store is the user's own.
  HRESULT OpenStorage(const std::string& fileName, bool exclusive, const std::string& computerName,
                      const std::string& userName) override;
  HRESULT OpenKey(const std::string& key, bool canCreate, bool* opened) override;
  HRESULT ReadValue(const std::string& name, Variant* value) override;
  HRESULT ReadValuesEx(const std::string& key, bool canCreate, bool changeCurrent, const std::string& names,
                       Variant* values, bool* ok) override;
  HRESULT WriteValuesEx(const std::string& key, bool canCreate, bool changeCurrent, const std::string& names,
                        const Variant& values, bool* ok) override;
  HRESULT GetKeyNames(const std::string& key, Variant* names) override;
  HRESULT GetValueNames(const std::string& key, Variant* names) override;
  HRESULT DeleteValue(const std::string& key, const std::string& name, bool* deleted) override;
  HRESULT DeleteKey(const std::string& key, bool* deleted) override;
  HRESULT GetLastErrorText(std::string* text) override;
  HRESULT StartTransaction() override;
  HRESULT CommitTransaction() override;
  HRESULT RollbackTransaction() override;

private:
  // The open database; the default one when OpenStorage was never called.
  // A missing file is made with create, else refused.
  TStgStore& Db(bool create = false);
  // The names of the key that key stands for.
  std::vector<std::string> Resolve(const std::string& key) const;
  // The key, made when missing and canCreate is set; none when missing.
  std::optional<TKeyId> FindOrMakeKey(const std::vector<std::string>& path, bool canCreate);
  // GetKeyNames (keys) or GetValueNames.
  HRESULT ListNames(const std::string& key, Variant* names, bool keys);
  // How messages name a value.
  std::string ValueText(const std::vector<std::string>& path, const std::string& name) const;

  std::unique_ptr<TStgStore> FDb;
  // The file OpenStorage chose ("" for the default one) and how.
  std::string FPath;
  bool FExclusive = false;
  bool FOpenFailed = false;
  int32_t FRoot = 0;
  std::vector<std::string> FCurrent;
  std::string FLastError;
};

}  // namespace qbstg
