// Named locks shared by every program that uses the same storage, held
// through the lock service of the default store's back end: byte locks of
// a file beside a database file, advisory locks of a PostgreSQL server
// (held by a connection of this object's own, so that they hold across
// every machine that uses the store). Another lock object, in this process
// or another, waits for the name until this one unlocks it, is released or
// its process ends (also when it is killed), at most the manager's
// LockTimeout, and is then refused. Names do not differ by case alone, as
// they are built from key paths.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ComBase.h"
#include "StgModule.h"
#include "StgStore.h"
#include "iQuorbBase.h"

namespace qbstg {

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
  // Forgets every name after the connection that held them was lost, and
  // raises naming them when any was held.
  void ForgetLostLocks();

  // The locks of the store this object first locked a name of.
  std::unique_ptr<TStgLockService> FService;
  // The key of each name held, by folded name.
  std::map<std::string, uint64_t> FHeld;
  // How many held names share each key: two names of one object may.
  std::map<uint64_t, int> FUses;
  std::string FLastError;
};

}  // namespace qbstg
