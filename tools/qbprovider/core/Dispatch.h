// The calls on the storage and lock objects a client holds, by the protocol
// table: each method's arguments checked against the table's entry before
// the object sees them.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <vector>

#include "ComBase.h"
#include "DOProtocol.h"
#include "iQuorbBase.h"
#include "Variant.h"

namespace provider {

// The table's entry of the interface's method, once args fit it.
const TQbDOMethod& CheckedMethod(const GUID& interfaceID, int32_t method, const std::vector<Variant>& args);

// root is the root the storage is at, which SetRootKey and OpenStorage
// move; writes at the class root are refused unless classRegistration.
std::vector<Variant> CallStorage(IQbComStorage& storage, int32_t& root, bool classRegistration, int32_t method,
                                 const std::vector<Variant>& args, HRESULT& hr);
std::vector<Variant> CallLocks(IQbComLocks& locks, int32_t method, const std::vector<Variant>& args, HRESULT& hr);

}  // namespace provider
