#include "StgLocks.h"

#include <cerrno>

#include "Exception.h"
#include "Files.h"
#include "StgDatabase.h"

namespace qbstg {

HRESULT TQbLocks::Lock(const std::string& name, bool* granted) {
  return Guard(FLastError, [&] {
    NeedOut(granted);
    *granted = false;
    std::string fold = FoldName(name);
    if (FHeld.count(fold)) {
      *granted = true;
      return;
    }
    if (FFolder.empty()) FFolder = LocksFolderOf(DefaultDatabasePath());
    if (!MakeFolders(FFolder, 0700))
      throw EStgError(FFolder + ": the folder of the locks cannot be made: " + SysErrorMessage(errno));
    // Names are any text: the file name escapes every byte that could matter.
    const std::string file = IncludeTrailingPathDelimiter(FFolder) + EscapedFileName("lock-", fold);
    auto lock = std::make_unique<TFileLock>();
    try {
      if (!lock->TryLock(file)) return;
    } catch (const EOSError& e) {
      throw EStgError(file + ": the lock cannot be taken: " + e.Message());
    }
    FHeld.emplace(std::move(fold), std::move(lock));
    *granted = true;
  });
}

HRESULT TQbLocks::Unlock(const std::string& name) {
  return Guard(FLastError, [&] { FHeld.erase(FoldName(name)); });
}

HRESULT TQbLocks::GetLastErrorText(std::string* text) { return CopyLastError(FLastError, text); }

}  // namespace qbstg
