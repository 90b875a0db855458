// What the storage makes of its arguments and of the bytes it keeps: value
// name lists, key paths, name folding, and the stored form of a value.
#pragma once

#include "QbBase.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ComBase.h"
#include "Exception.h"
#include "Variant.h"

namespace qbstg {

// An error with the result code that a failing interface method returns.
// The storage's file is missing (the platform's code for it).
inline constexpr HRESULT STG_E_FILENOTFOUND = MakeHResult(0x80030002);

class EStgError : public Exception {
public:
  EStgError(std::string message, HRESULT code = E_FAIL) : Exception(std::move(message)), Code(code) {}
  HRESULT Code;
};

// Limits on what a caller may store, so that nothing read back can be
// unreasonably long or deep.
inline constexpr std::size_t MaxKeyNameBytes = 1024;
inline constexpr std::size_t MaxValueNameBytes = 16383;
inline constexpr std::size_t MaxKeyDepth = 512;

// The names of a "names" argument: separated by ";", one trailing ";"
// allowed, "" naming none. An empty name before another one, a zero byte or
// an overlong name raises EStgError (E_INVALIDARG).
std::vector<std::string> SplitValueNames(const std::string& names);
// Raises EStgError (E_INVALIDARG) for a value name that cannot be stored.
void CheckValueName(const std::string& name);

// A key path: names separated by "\". A leading "\" starts at the root
// key, anything else at the current key; one trailing "\" is allowed.
struct TKeyPath {
  bool Absolute = false;
  std::vector<std::string> Names;
};
// Raises EStgError (E_INVALIDARG) for an empty name between two "\", a zero
// byte, an overlong name or a path deeper than MaxKeyDepth.
TKeyPath ParseKeyPath(const std::string& key);
// Whether a name read back from a store could have been stored: a single key
// name (key set) or a value name. A store that holds another is damaged.
bool IsStoredNameValid(const std::string& name, bool key);
// The names joined with "\" after a leading "\" (for messages).
std::string KeyPathText(const std::vector<std::string>& names);

// Names are compared without regard to case, Unicode letters included; the
// folded form is what the store's indexes hold.
std::string FoldName(const std::string& name);

// The stored form of a value: the object stream's variant bytes. Raises
// EStgError (E_INVALIDARG) for a variant that has no stored form or whose
// stored form is longer than QbMaxValueBytes.
std::string EncodeValue(const Variant& value);
// The value of stored bytes. Raises EStgError when they are no complete
// variant, with what names the value in the message.
Variant DecodeValue(const void* data, std::size_t size, const std::string& what);

}  // namespace qbstg
