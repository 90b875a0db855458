// The back ends of the storage, chosen by the store's address in one place:
// a PostgreSQL address names a server, anything else a file.
#pragma once

#include "QbBase.h"

#include <memory>
#include <string>

#include "StgStore.h"

namespace qbstg {

// What OpenStorage does before the first call needs the store.
enum class TStgOpenCheck {
  // Nothing: the first read finds the store missing, the first write makes it.
  None,
  // Opens it, so that a store that cannot be had is reported at once.
  Connect,
  // As Connect, but a store that does not exist yet is made by the first write.
  ConnectUnlessMissing
};

struct TStgBackend {
  // True for the addresses of this back end.
  bool (*Serves)(const std::string& address);
  // The address as the storage keeps it (a file name made absolute).
  std::string (*Resolve)(const std::string& address);
  // The address as it may be shown (never with a password).
  std::string (*Shown)(const std::string& address);
  TStgOpenCheck (*AtOpen)(const std::string& address, bool exclusive);
  // The store at a resolved address; with create, one that does not exist yet
  // is made, else it is refused (STG_E_FILENOTFOUND). exclusive keeps every
  // other connection out while this one lives.
  std::unique_ptr<TStgStore> (*MakeStore)(const std::string& address, bool exclusive, bool create);
  // The named locks shared by every program that uses the store.
  std::unique_ptr<TStgLockService> (*MakeLocks)(const std::string& address);
};

// The back end of an address: the file's when no other one serves it.
const TStgBackend& BackendOf(const std::string& address);

// The store when the caller names none: $QUORB_STORAGE when set (resolved by
// its back end), else $XDG_DATA_HOME/quorb/storage.db (when that is an
// absolute path), else ~/.local/share/quorb/storage.db.
std::string DefaultDatabasePath();

}  // namespace qbstg
