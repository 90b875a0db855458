#include "StgLocks.h"

#include "StgBackends.h"
#include "uObjects.h"

namespace qbstg {

namespace {

// The wait for a held lock, as the manager's settings give it (their reading
// keeps it within 0 and an hour).
uint32_t LockTimeoutMs() { return static_cast<uint32_t>(QbManagerSettings().Server.LockTimeout); }

}  // namespace

TQbLocks::TQbLocks() = default;
TQbLocks::~TQbLocks() = default;

HRESULT TQbLocks::Lock(const std::string& name, bool* granted) {
  return Guard(FLastError, [&] {
    NeedOut(granted);
    *granted = false;
    std::string fold = FoldName(name);
    // A connection to the server lost since the last call took every lock
    // with it; the holder hears of it now, not only when it unlocks.
    if (FService && FService->Reconnected()) ForgetLostLocks();
    if (FHeld.count(fold)) {
      *granted = true;
      return;
    }
    if (!FService) {
      const std::string store = DefaultDatabasePath();
      FService = BackendOf(store).MakeLocks(store);
    }
    const uint64_t key = FService->KeyOf(fold);
    int& uses = FUses[key];
    if (uses == 0) {
      bool taken = false;
      try {
        taken = FService->Lock(key, LockTimeoutMs(), name);
      } catch (...) {
        FUses.erase(key);
        if (!FService->Alive()) ForgetLostLocks();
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
  });
}

HRESULT TQbLocks::Unlock(const std::string& name) {
  return Guard(FLastError, [&] {
    const auto held = FHeld.find(FoldName(name));
    if (held == FHeld.end()) return;
    const uint64_t key = held->second;
    FHeld.erase(held);
    const auto uses = FUses.find(key);
    if (uses != FUses.end() && --uses->second <= 0) {
      FUses.erase(uses);
      try {
        FService->Unlock(key);
      } catch (const EStgError&) {
        if (FService->Alive()) throw;
        // Raised naming it with the others that went with the connection.
        FHeld.emplace(FoldName(name), key);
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
  FService->ForgetAll();
  if (!names.empty())
    throw EStgError("The locks of " + names +
                        " were lost when the connection that held them ended (the server restarted or the network "
                        "failed), and another program may have held them since; take them again",
                    E_ACCESSDENIED);
}

HRESULT TQbLocks::GetLastErrorText(std::string* text) { return CopyLastError(FLastError, text); }

}  // namespace qbstg
