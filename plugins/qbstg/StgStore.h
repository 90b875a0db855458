// The seam between the storage library and its back ends: the database that
// keeps keys and values, and the named locks beside it. Each back end (the
// file on SQLite, the PostgreSQL server) implements both in files of its
// own; StgBackends chooses one by the store's address.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Variant.h"

namespace qbstg {

// A key's row id; 0 stands for a root key that holds nothing yet.
using TKeyId = int64_t;

// What the storage needs of a database, on a file or on a server.
class TStgStore {
public:
  virtual ~TStgStore() = default;
  // How messages name the store (never with a password).
  virtual const std::string& Path() const = 0;
  virtual bool Exclusive() const = 0;
  virtual bool ReadOnly() const = 0;
  // Runs body in one read transaction: it sees one state of the database.
  virtual void Read(const std::function<void()>& body) = 0;
  // Runs body in one write transaction; body may run again when the
  // database asks for it, a few times at most.
  virtual void Write(const std::function<void()>& body) = 0;
  // One write transaction around many calls of Read and Write, which then
  // run inside it: its changes are stored all together at Commit, or not at
  // all at Rollback or when the connection ends first (a process killed).
  virtual void BeginTransaction() = 0;
  virtual void CommitTransaction() = 0;
  // Does nothing when no transaction is open.
  virtual void RollbackTransaction() noexcept = 0;
  virtual bool InTransaction() const = 0;

  // The following run inside Read or Write.
  // The key with these names below the root key of root; none when missing.
  std::optional<TKeyId> FindKey(int32_t root, const std::vector<std::string>& names);
  // As FindKey, making the missing keys on the way (inside Write only).
  virtual TKeyId MakeKey(int32_t root, const std::vector<std::string>& names) = 0;
  // The value of that name; none when the key has none. what names the
  // value in messages about damaged data.
  virtual std::optional<Variant> ReadValue(TKeyId key, const std::string& name, const std::string& what) = 0;
  // Stores the bytes of EncodeValue under the name (the spelling of a value
  // that exists already is kept).
  virtual void WriteValue(TKeyId key, const std::string& name, const std::string& bytes) = 0;
  virtual bool DeleteValue(TKeyId key, const std::string& name) = 0;
  // Deletes the key with its subkeys and all their values.
  virtual void DeleteKey(TKeyId key) = 0;
  // Names in byte order.
  virtual std::vector<std::string> KeyNames(TKeyId key) = 0;
  virtual std::vector<std::string> ValueNames(TKeyId key) = 0;

protected:
  // The subkey of parent with that name (the root key: parent 0, name "");
  // none when missing.
  virtual std::optional<TKeyId> FindChild(TKeyId parent, int32_t root, const std::string& name) = 0;
};

// A hash of a folded lock name: fixed, so that every process finds a name at
// the same place. Two names that meet there only wait for each other.
uint64_t LockKeyOf(const std::string& foldedName);

// The named locks of one store, held by one lock object: other holders, in
// this process or another, wait for a name until it is unlocked, its holder
// is released or its process ends.
class TStgLockService {
public:
  virtual ~TStgLockService() = default;
  // Where the lock of a folded name lies: the same in every process.
  virtual uint64_t KeyOf(const std::string& foldedName) const = 0;
  // Waits at most timeoutMs for the key; false when it stays held. name
  // tells messages which lock it is.
  virtual bool Lock(uint64_t key, uint32_t timeoutMs, const std::string& name) = 0;
  virtual void Unlock(uint64_t key) = 0;
  // Locks held through a connection can go with it. False while the
  // connection lives; locks of this process alone are never lost.
  virtual bool Alive() const { return true; }
  // True once after the lost connection was opened again: every lock that
  // it held is gone.
  virtual bool Reconnected() { return false; }
  // Forgets every key, as after the connection was lost.
  virtual void ForgetAll() {}
};

}  // namespace qbstg
