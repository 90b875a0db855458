// Named locks shared by every program that uses the same storage: one lock
// file per name in the folder beside the default database file, held with an
// advisory lock of this object's own. Another lock object, in this process or
// another, is refused the name until this one unlocks it, is released or its
// process ends (also when it is killed). Names do not differ by case alone,
// as they are built from key paths.
#pragma once

#include "QbBase.h"

#include <map>
#include <memory>
#include <string>

#include "ComBase.h"
#include "FileLock.h"
#include "StgModule.h"
#include "iQuorbBase.h"

namespace qbstg {

class TQbLocks : public TInterfacedImpl<IQbComLocks>, private TStgCounted {
public:
  // Does not wait: granted is false at once while another holder keeps the
  // name; true when this object holds it (already or now).
  HRESULT Lock(const std::string& name, bool* granted) override;
  // A name this object does not hold is left alone.
  HRESULT Unlock(const std::string& name) override;
  HRESULT GetLastErrorText(std::string* text) override;

private:
  std::string FFolder;
  // By folded name.
  std::map<std::string, std::unique_ptr<TFileLock>> FHeld;
  std::string FLastError;
};

}  // namespace qbstg
