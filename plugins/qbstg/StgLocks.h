// Named locks shared by every program that uses the same storage. Every name
// is one byte of a single lock file in the folder beside the default
// database file (the byte at a hash of the name), held with a lock of this
// object's own, so no file is left per name. Another lock object, in this
// process or another, waits for the name until this one unlocks it, is
// released or its process ends (also when it is killed), at most the
// manager's LockTimeout, and is then refused. Names do not differ by case
// alone, as they are built from key paths. On a PostgreSQL store every name
// is a session advisory lock of the server (the key a hash of the name),
// held by a connection of this object's own, so that the locks hold across
// every machine that uses the store.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ComBase.h"
#include "FileLock.h"
#include "StgModule.h"
#include "iQuorbBase.h"

namespace qbstg {

class TPgLocks;

// Where a name's lock lies in the lock file: the same in every process.
uint64_t LockOffsetOf(const std::string& foldedName);
// The advisory lock's key of a name on a PostgreSQL store.
uint64_t LockKeyOf(const std::string& foldedName);
// The lock file that belongs to a database file.
std::string LockFileOf(const std::string& databasePath);

class TQbLocks : public TInterfacedImpl<IQbComLocks>, private TStgCounted {
public:
  TQbLocks();
  ~TQbLocks() override;
  // granted is false when another holder kept the name for the whole wait;
  // true when this object holds it (already or now).
  HRESULT Lock(const std::string& name, bool* granted) override;
  // A name this object does not hold is left alone.
  HRESULT Unlock(const std::string& name) override;
  HRESULT GetLastErrorText(std::string* text) override;

private:
  // Forgets every name after the server's connection was lost, and raises
  // naming them when any was held.
  void ForgetLostLocks();

  // The locks of a PostgreSQL store (FFile unused then).
  std::unique_ptr<TPgLocks> FServer;
  TFileByteLocks FFile;
  // The offset (or key) of each name held, by folded name.
  std::map<std::string, uint64_t> FHeld;
  // How many held names share each offset or key: two names of one object may.
  std::map<uint64_t, int> FUses;
  std::string FLastError;
};

}  // namespace qbstg
