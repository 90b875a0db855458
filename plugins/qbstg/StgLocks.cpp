#include "StgLocks.h"

#include <cerrno>

#include "Exception.h"
#include "Files.h"
#include "StgDatabase.h"
#include "StgPostgres.h"
#include "uObjects.h"

namespace qbstg {

namespace {

// The wait for a held lock, as the manager's settings give it (their reading
// keeps it within 0 and an hour).
uint32_t LockTimeoutMs() { return static_cast<uint32_t>(QbManagerSettings().Server.LockTimeout); }

}  // namespace

uint64_t LockKeyOf(const std::string& foldedName) {
  // FNV-1a: fixed, so that every process finds a name at the same place.
  // Two names that meet there only wait for each other.
  uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : foldedName) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

uint64_t LockOffsetOf(const std::string& foldedName) { return LockKeyOf(foldedName) & TFileByteLocks::MaxOffset; }

std::string LockFileOf(const std::string& databasePath) {
  return IncludeTrailingPathDelimiter(LocksFolderOf(databasePath)) + "names";
}

TQbLocks::TQbLocks() = default;
TQbLocks::~TQbLocks() = default;

HRESULT TQbLocks::Lock(const std::string& name, bool* granted) {
  return Guard(FLastError, [&] {
    NeedOut(granted);
    *granted = false;
    std::string fold = FoldName(name);
    // A connection to the server lost since the last call took every lock
    // with it; the holder hears of it now, not only when it unlocks.
    if (FServer && FServer->Reconnected()) ForgetLostLocks();
    if (FHeld.count(fold)) {
      *granted = true;
      return;
    }
    const std::string store = DefaultDatabasePath();
    if (IsServerAddress(store)) {
      if (!FServer) FServer = std::make_unique<TPgLocks>(store);
      const uint64_t key = LockKeyOf(fold);
      int& uses = FUses[key];
      if (uses == 0) {
        bool taken = false;
        try {
          taken = FServer->Lock(key, LockTimeoutMs(), name);
        } catch (...) {
          FUses.erase(key);
          if (!FServer->Alive()) ForgetLostLocks();
          throw;
        }
        if (!taken) {
          FUses.erase(key);
          return;
        }
      }
      ++uses;
      FHeld.emplace(std::move(fold), key);
      *granted = true;
      return;
    }
    if (!FFile.IsOpen()) {
      const std::string file = LockFileOf(store);
      if (!MakeFolders(ExtractFileDir(file), 0700))
        throw EStgError(ExtractFileDir(file) + ": the folder of the locks cannot be made: " + SysErrorMessage(errno));
      try {
        FFile.Open(file);
      } catch (const EOSError& e) {
        throw EStgError(file + ": the lock file cannot be opened: " + e.Message());
      }
    }
    const uint64_t offset = LockOffsetOf(fold);
    int& uses = FUses[offset];
    if (uses == 0) {
      bool taken = false;
      try {
        taken = FFile.Lock(offset, LockTimeoutMs());
      } catch (const EOSError& e) {
        FUses.erase(offset);
        throw EStgError("The lock of " + name + " cannot be taken: " + e.Message());
      }
      if (!taken) {
        FUses.erase(offset);
        return;
      }
    }
    ++uses;
    FHeld.emplace(std::move(fold), offset);
    *granted = true;
  });
}

HRESULT TQbLocks::Unlock(const std::string& name) {
  return Guard(FLastError, [&] {
    const auto held = FHeld.find(FoldName(name));
    if (held == FHeld.end()) return;
    const uint64_t offset = held->second;
    FHeld.erase(held);
    const auto uses = FUses.find(offset);
    if (uses != FUses.end() && --uses->second <= 0) {
      FUses.erase(uses);
      if (!FServer) {
        FFile.Unlock(offset);
        return;
      }
      try {
        FServer->Unlock(offset);
      } catch (const EStgError&) {
        if (FServer->Alive()) throw;
        // Raised naming it with the others that went with the connection.
        FHeld.emplace(FoldName(name), offset);
        ForgetLostLocks();
      }
    }
  });
}

void TQbLocks::ForgetLostLocks() {
  std::string names;
  for (const auto& held : FHeld) names += (names.empty() ? "" : ", ") + held.first;
  FHeld.clear();
  FUses.clear();
  FServer->ForgetAll();
  if (!names.empty())
    throw EStgError("The locks of " + names +
                        " were lost when the connection that held them ended (the server restarted or the network "
                        "failed), and another program may have held them since; take them again",
                    E_ACCESSDENIED);
}

HRESULT TQbLocks::GetLastErrorText(std::string* text) { return CopyLastError(FLastError, text); }

}  // namespace qbstg
