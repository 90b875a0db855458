// The methods a proxy may call on a provider's object, written once: the
// proxies send by these numbers, the provider checks and dispatches by them,
// and docs/remote-calls.md shows the same table (a test keeps the two alike).
// Method 0 of every interface is IUnknown's question for another interface;
// an interface's own methods follow from 1 in the order of its method table.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <string_view>

#include "ComBase.h"
#include "DOCall.h"
#include "iQuorbBase.h"

QUORB_BEGIN_API

// Whether a call changes the store: the provider refuses such calls under the
// class registrations' root unless it allows them. OpenKey and ReadValuesEx
// make the key when their second argument, "can create", is true.
enum class TQbDOWrites : uint8_t { Never, Always, IfCanCreate };

struct TQbDOMethod {
  std::string_view Interface;
  GUID InterfaceID;
  int32_t Number;
  std::string_view Name;
  int32_t Args;
  // Values back with S_OK; none with another HRESULT.
  int32_t Values;
  TQbDOWrites Writes;
};

// group (QbDO<group>::<method>), interface, method, number, arguments, values back, writes
#define QB_DO_METHODS(M)                                               \
  M(Unknown, IUnknown, QueryInterface, 0, 1, 1, Never)                 \
  M(ProviderManager, IQbProviderManager, CreateObject, 1, 1, 1, Never) \
  M(ProviderManager, IQbProviderManager, Logon, 2, 3, 0, Never)        \
  M(Storage, IQbComStorage, SetRootKey, 1, 1, 0, Never)                \
  M(Storage, IQbComStorage, CloseKey, 2, 0, 0, Never)                  \
  M(Storage, IQbComStorage, OpenStorage, 3, 4, 0, Never)               \
  M(Storage, IQbComStorage, OpenKey, 4, 2, 1, IfCanCreate)             \
  M(Storage, IQbComStorage, ReadValue, 5, 1, 1, Never)                 \
  M(Storage, IQbComStorage, ReadValuesEx, 6, 4, 2, IfCanCreate)        \
  M(Storage, IQbComStorage, WriteValuesEx, 7, 5, 1, Always)            \
  M(Storage, IQbComStorage, GetKeyNames, 8, 1, 1, Never)               \
  M(Storage, IQbComStorage, GetValueNames, 9, 1, 1, Never)             \
  M(Storage, IQbComStorage, DeleteValue, 10, 2, 1, Always)             \
  M(Storage, IQbComStorage, DeleteKey, 11, 1, 1, Always)               \
  M(Storage, IQbComStorage, GetLastErrorText, 12, 0, 1, Never)         \
  M(Storage, IQbComStorage, StartTransaction, 13, 0, 0, Never)         \
  M(Storage, IQbComStorage, CommitTransaction, 14, 0, 0, Never)        \
  M(Storage, IQbComStorage, RollbackTransaction, 15, 0, 0, Never)      \
  M(Locks, IQbComLocks, Lock, 1, 1, 1, Never)                          \
  M(Locks, IQbComLocks, Unlock, 2, 1, 0, Never)                        \
  M(Locks, IQbComLocks, GetLastErrorText, 3, 0, 1, Never)

#define QB_DO_ENTRY(Group, Interface, Method, Number, Args, Values, Writes)             \
  namespace QbDO##Group {                                                               \
  inline constexpr TQbDOMethod Method{#Interface, IID_##Interface, Number, #Method,     \
                                      Args, Values, TQbDOWrites::Writes};               \
  }
QB_DO_METHODS(QB_DO_ENTRY)
#undef QB_DO_ENTRY

#define QB_DO_ROW(Group, Interface, Method, ...) QbDO##Group::Method,
inline constexpr TQbDOMethod QbDOMethods[] = {QB_DO_METHODS(QB_DO_ROW)};
#undef QB_DO_ROW

// The entry of interfaceID's method number, or null for none.
constexpr const TQbDOMethod* QbFindDOMethod(const GUID& interfaceID, int32_t number) {
  for (const TQbDOMethod& method : QbDOMethods)
    if (method.InterfaceID == interfaceID && method.Number == number) return &method;
  return nullptr;
}

static_assert(
    [] {
      for (const TQbDOMethod& method : QbDOMethods)
        if (method.Args > QbDOMaxValues || method.Values > QbDOMaxValues) return false;
      return true;
    }(),
    "a call carries at most QbDOMaxValues arguments and values");

QUORB_END_API
