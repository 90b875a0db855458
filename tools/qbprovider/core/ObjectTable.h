// The objects one client holds: each kept by identifier with the interface
// it was asked for, the caps on how many, and the root each storage is at.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <map>

#include "ComBase.h"

namespace provider {

class TObjectTable {
public:
  struct TEntry {
    ComPtr<IUnknown> Object;
    GUID InterfaceID;
  };

  TObjectTable(std::size_t maxObjects, std::size_t maxStorages) : FMaxObjects(maxObjects), FMaxStorages(maxStorages) {}
  ~TObjectTable() { ReleaseAll(); }
  TObjectTable(const TObjectTable&) = delete;
  TObjectTable& operator=(const TObjectTable&) = delete;

  // The new object's identifier; refused beyond the caps.
  int32_t Keep(IUnknown* object, const GUID& interfaceID);
  TEntry& Find(int32_t objectID);
  void Release(int32_t objectID);
  // The root the storage is at; a storage starts at root 0.
  int32_t& Root(const IUnknown* storage) { return FRoots[storage]; }
  std::size_t Count() const { return FObjects.size(); }
  bool Empty() const { return FObjects.empty(); }
  void ReleaseAll();

private:
  std::size_t FMaxObjects;
  std::size_t FMaxStorages;
  std::map<int32_t, TEntry> FObjects;
  std::map<const IUnknown*, int32_t> FRoots;
  int32_t FNextID = 1;
};

}  // namespace provider
