#include "ObjectTable.h"

#include <iterator>

#include "Format.h"
#include "iQuorbBase.h"
#include "uError.h"

namespace provider {

void TObjectTable::ReleaseAll() {
  // Objects go in the reverse order of their making, so that a storage
  // outlives the objects made from it.
  while (!FObjects.empty()) FObjects.erase(std::prev(FObjects.end()));
  FRoots.clear();
}

int32_t TObjectTable::Keep(IUnknown* object, const GUID& interfaceID) {
  if (!object) throw EDOError("The object was not made");
  if (FObjects.size() >= FMaxObjects || FNextID == INT32_MAX) throw EDOError("Too many objects for one client");
  if (interfaceID == IID_IQbComStorage) {
    std::size_t storages = 0;
    for (const auto& [id, entry] : FObjects) storages += entry.InterfaceID == IID_IQbComStorage ? 1 : 0;
    if (storages >= FMaxStorages) throw EDOError("Too many storages for one client");
  }
  const int32_t id = FNextID++;
  FObjects[id] = TEntry{ComPtr<IUnknown>(object), interfaceID};
  return id;
}

TObjectTable::TEntry& TObjectTable::Find(int32_t objectID) {
  const auto found = FObjects.find(objectID);
  if (found == FObjects.end()) throw EDOError(Format("No object %d", {objectID}));
  return found->second;
}

void TObjectTable::Release(int32_t objectID) {
  const IUnknown* const object = Find(objectID).Object.get();
  FObjects.erase(objectID);
  // The root of a storage no entry holds any more goes with it, so that a
  // new object at the same address starts afresh.
  bool held = false;
  for (const auto& [id, entry] : FObjects) held = held || entry.Object.get() == object;
  if (!held) FRoots.erase(object);
}

}  // namespace provider
