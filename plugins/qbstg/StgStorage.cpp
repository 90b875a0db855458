/*
 * Carries out the storage calls on one TStgStore. Each call resolves its key path against the
 * current root and key, then looks up and changes keys inside the store's Read or Write
 * transaction. Guard turns exceptions into an HRESULT and keeps their text in FLastError for
 * GetLastErrorText. The store is opened lazily by Db, with the back end chosen by BackendOf from
 * the path. FCurrent holds the current key's names rather than an id, so each call finds the key
 * again inside its own transaction and sees the key as it is at that moment.
 */
#include "StgStorage.h"

#include "StgBackends.h"

namespace qbstg {

namespace {

// A variant array 0..n-1 of texts.
Variant TextArray(const std::vector<std::string>& texts) {
  // For an empty list the bounds are 0..-1, the same shape as a list with no names.
  Variant array = Variant::ArrayCreate(0, static_cast<int32_t>(texts.size()) - 1, varVariant);
  for (std::size_t i = 0; i < texts.size(); ++i) array.Put(static_cast<int32_t>(i), Variant(texts[i]));
  return array;
}

}  // namespace

// Opens the store on first use only, so create matters only on that first call and later calls
// return the open store whatever they pass.
TStgStore& TQbStorage::Db(bool create) {
  if (!FDb) {
    // After a failed OpenStorage, calls fail here until OpenStorage succeeds, instead of opening
    // some other store.
    if (FOpenFailed) throw EStgError("The storage is not open: opening it failed");
    const std::string path = FPath.empty() ? DefaultDatabasePath() : FPath;
    FDb = BackendOf(path).MakeStore(path, FExclusive, create);
  }
  return *FDb;
}

// An absolute path replaces the current key; a relative one is appended to it, e.g. current A,B
// with "C\D" gives A,B,C,D.
std::vector<std::string> TQbStorage::Resolve(const std::string& key) const {
  TKeyPath path = ParseKeyPath(key);
  if (path.Absolute) return std::move(path.Names);
  std::vector<std::string> names = FCurrent;
  names.insert(names.end(), path.Names.begin(), path.Names.end());
  // ParseKeyPath limits only the given part, so the joined path's depth is checked again here.
  if (names.size() > MaxKeyDepth)
    throw EStgError("The key \"" + key + "\" lies deeper than " + std::to_string(MaxKeyDepth) + " keys",
                    E_INVALIDARG);
  return names;
}

// If another connection makes the key between the read and the write, MakeKey finds those keys
// rather than failing.
std::optional<TKeyId> TQbStorage::FindOrMakeKey(const std::vector<std::string>& path, bool canCreate) {
  // Most keys exist: looking first keeps the write lock for the rest.
  std::optional<TKeyId> key;
  // Db(canCreate) lets a missing store be made only when the caller may create keys.
  Db(canCreate).Read([&] { key = Db().FindKey(FRoot, path); });
  if (!key && canCreate) Db().Write([&] { key = Db().MakeKey(FRoot, path); });
  return key;
}

std::string TQbStorage::ValueText(const std::vector<std::string>& path, const std::string& name) const {
  return "the value \"" + name + "\" of the key " + KeyPathText(path) + " (root " + std::to_string(FRoot) + ")";
}

HRESULT TQbStorage::SetRootKey(int32_t root) {
  return Guard(FLastError, [&] {
    // Changing the root moves the current key to the new root's root key.
    FRoot = root;
    FCurrent.clear();
  });
}

HRESULT TQbStorage::CloseKey() {
  return Guard(FLastError, [&] {
    FCurrent.clear();
    // A connection that goes back to the pool holds no transaction.
    if (FDb) FDb->RollbackTransaction();
  });
}

HRESULT TQbStorage::OpenStorage(const std::string& fileName, bool exclusive, const std::string&,
                                const std::string&) {
  return Guard(FLastError, [&] {
    // The current key is reset even when the open below fails.
    FRoot = 0;
    FCurrent.clear();
    const std::string path = fileName.empty() ? DefaultDatabasePath() : BackendOf(fileName).Resolve(fileName);
    // A pooled connection opened again on the same store stays as it is.
    if (FDb && FPath == path && FDb->Exclusive() == exclusive) {
      // Reusing the store ends any transaction left open.
      FDb->RollbackTransaction();
      return;
    }
    // The old store is dropped before the new path is recorded, so a failure below leaves no store
    // open.
    FDb.reset();
    FPath = path;
    FExclusive = exclusive;
    FOpenFailed = false;
    try {
      // The back end decides whether opening connects now; for None, the first call that needs the
      // store connects.
      switch (BackendOf(path).AtOpen(path, exclusive)) {
        case TStgOpenCheck::None:
          break;
        case TStgOpenCheck::Connect:
          // An exclusive open may make a missing store; a shared one is refused when it is
          // missing.
          Db(exclusive);
          break;
        case TStgOpenCheck::ConnectUnlessMissing:
          try {
            Db(exclusive);
          } catch (const EStgError& e) {
            // A missing store is accepted here; the first writing call makes it through Db(true).
            if (e.Code != STG_E_FILENOTFOUND) throw;
          }
          break;
      }
    } catch (...) {
      FOpenFailed = true;
      throw;
    }
  });
}

HRESULT TQbStorage::OpenKey(const std::string& key, bool canCreate, bool* opened) {
  return Guard(FLastError, [&] {
    NeedOut(opened);
    *opened = false;
    std::vector<std::string> path = Resolve(key);
    // Clearing first makes a failed or missing key leave the current key at the root key.
    FCurrent.clear();
    if (!FindOrMakeKey(path, canCreate)) return;
    FCurrent = std::move(path);
    *opened = true;
  });
}

HRESULT TQbStorage::ReadValue(const std::string& name, Variant* value) {
  return Guard(FLastError, [&] {
    NeedOut(value);
    *value = Variant();
    CheckValueName(name);
    Variant result;
    // A missing key or value leaves value empty and still succeeds.
    Db().Read([&] {
      result = Variant();
      const std::optional<TKeyId> key = Db().FindKey(FRoot, FCurrent);
      if (!key) return;
      if (std::optional<Variant> stored = Db().ReadValue(*key, name, ValueText(FCurrent, name)))
        result = std::move(*stored);
    });
    *value = std::move(result);
  });
}

HRESULT TQbStorage::ReadValuesEx(const std::string& key, bool canCreate, bool changeCurrent,
                                 const std::string& names, Variant* values, bool* ok) {
  return Guard(FLastError, [&] {
    NeedOut(values);
    NeedOut(ok);
    *values = Variant();
    *ok = false;
    const std::vector<std::string> list = SplitValueNames(names);
    std::vector<std::string> path = Resolve(key);
    Variant result;
    std::optional<TKeyId> found;
    auto readAll = [&] {
      // One empty element per name; values that are missing stay empty.
      result = Variant::ArrayCreate(0, static_cast<int32_t>(list.size()) - 1, varVariant);
      if (!found) return;
      for (std::size_t i = 0; i < list.size(); ++i)
        if (std::optional<Variant> stored = Db().ReadValue(*found, list[i], ValueText(path, list[i])))
          result.Put(static_cast<int32_t>(i), *stored);
    };
    Db(canCreate).Read([&] {
      found = Db().FindKey(FRoot, path);
      readAll();
    });
    // Another connection may fill the key between the two transactions, so
    // the values are read again with the key made.
    if (!found && canCreate)
      Db().Write([&] {
        found = Db().MakeKey(FRoot, path);
        readAll();
      });
    // The key is missing and may not be made: ok stays false and values stays empty.
    if (!found) return;
    *values = std::move(result);
    *ok = true;
    if (changeCurrent) FCurrent = std::move(path);
  });
}

HRESULT TQbStorage::WriteValuesEx(const std::string& key, bool canCreate, bool changeCurrent,
                                  const std::string& names, const Variant& values, bool* ok) {
  return Guard(FLastError, [&] {
    NeedOut(ok);
    *ok = false;
    const std::vector<std::string> list = SplitValueNames(names);
    std::vector<std::string> path = Resolve(key);
    // Every value is encoded before the transaction, so that a value without
    // a stored form changes nothing.
    std::vector<std::string> bytes;
    if (!list.empty()) {
      if (!values.IsArray()) throw EStgError("The values are no variant array", E_INVALIDARG);
      // Extra values beyond the names are ignored.
      const int32_t count = values.ElementCount();
      if (count < static_cast<int32_t>(list.size()))
        throw EStgError(std::to_string(list.size()) + " names but " + std::to_string(count) + " values",
                        E_INVALIDARG);
      // Values are taken from the lower bound upward, e.g. bounds 1..3 with two names use elements
      // 1 and 2.
      const int32_t low = values.LowBound(1);
      for (std::size_t i = 0; i < list.size(); ++i) {
        try {
          // An element is encoded where it lies; a byte array holds bytes, not variants.
          const int32_t at = low + static_cast<int32_t>(i);
          if ((values.VarType() & varTypeMask) == varByte) bytes.push_back(EncodeValue(values.Get(at)));
          else bytes.push_back(EncodeValue(values.Item(at)));
        } catch (const EStgError& e) {
          throw EStgError(ValueText(path, list[i]) + ": " + e.Message(), e.Code);
        }
      }
    }
    bool stored = false;
    // Db(true) makes a missing store even when canCreate is false.
    Db(true).Write([&] {
      // The root key always exists, even before its row is made.
      stored = canCreate || Db().FindKey(FRoot, path).has_value();
      if (!stored) return;
      // Makes any missing keys on the path; with an empty name list, this is the whole effect.
      const TKeyId id = Db().MakeKey(FRoot, path);
      for (std::size_t i = 0; i < list.size(); ++i) Db().WriteValue(id, list[i], bytes[i]);
    });
    *ok = stored;
    if (stored && changeCurrent) FCurrent = std::move(path);
  });
}

HRESULT TQbStorage::ListNames(const std::string& key, Variant* names, bool keys) {
  return Guard(FLastError, [&] {
    NeedOut(names);
    *names = Variant();
    const std::vector<std::string> path = Resolve(key);
    std::vector<std::string> list;
    Db().Read([&] {
      const std::optional<TKeyId> id = Db().FindKey(FRoot, path);
      if (id) list = keys ? Db().KeyNames(*id) : Db().ValueNames(*id);
    });
    *names = TextArray(list);
  });
}

HRESULT TQbStorage::GetKeyNames(const std::string& key, Variant* names) { return ListNames(key, names, true); }

HRESULT TQbStorage::GetValueNames(const std::string& key, Variant* names) { return ListNames(key, names, false); }

HRESULT TQbStorage::DeleteValue(const std::string& key, const std::string& name, bool* deleted) {
  return Guard(FLastError, [&] {
    NeedOut(deleted);
    *deleted = false;
    CheckValueName(name);
    const std::vector<std::string> path = Resolve(key);
    bool done = false;
    Db().Write([&] {
      const std::optional<TKeyId> id = Db().FindKey(FRoot, path);
      // False when either the key or the value is missing.
      done = id && Db().DeleteValue(*id, name);
    });
    *deleted = done;
  });
}

HRESULT TQbStorage::DeleteKey(const std::string& key, bool* deleted) {
  return Guard(FLastError, [&] {
    NeedOut(deleted);
    *deleted = false;
    const std::vector<std::string> path = Resolve(key);
    // An empty resolved path is the current root's root key.
    if (path.empty()) throw EStgError("A root key cannot be deleted", E_INVALIDARG);
    bool done = false;
    Db().Write([&] {
      const std::optional<TKeyId> id = Db().FindKey(FRoot, path);
      done = id.has_value();
      // Removes the subkeys and all values with the key.
      if (id) Db().DeleteKey(*id);
    });
    *deleted = done;
  });
}

HRESULT TQbStorage::StartTransaction() {
  return Guard(FLastError, [&] { Db(true).BeginTransaction(); });
}

HRESULT TQbStorage::CommitTransaction() {
  return Guard(FLastError, [&] {
    // Committing with nothing open is an error, while rolling back with nothing open does nothing.
    if (!FDb || !FDb->InTransaction()) throw EStgError("No transaction is open", E_UNEXPECTED);
    FDb->CommitTransaction();
  });
}

HRESULT TQbStorage::RollbackTransaction() {
  return Guard(FLastError, [&] {
    if (FDb) FDb->RollbackTransaction();
  });
}

HRESULT TQbStorage::GetLastErrorText(std::string* text) { return CopyLastError(FLastError, text); }

}  // namespace qbstg
