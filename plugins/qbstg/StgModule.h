// What every object of the storage library shares: the count of live
// objects and server locks that decides whether the library may be
// unloaded, and the guard that keeps exceptions inside the library.
#pragma once

#include "QbBase.h"

#include <exception>
#include <new>
#include <string>

#include "ComBase.h"
#include "StgValues.h"

namespace qbstg {

// Counted from construction to destruction.
class TStgCounted {
public:
  TStgCounted() noexcept;
  ~TStgCounted();
  TStgCounted(const TStgCounted&) = delete;
  TStgCounted& operator=(const TStgCounted&) = delete;
};

void LockLibrary(bool lock) noexcept;
// True when no object lives and no server lock is held.
bool LibraryCanUnload() noexcept;

// GetLastErrorText of every object.
HRESULT CopyLastError(const std::string& lastError, std::string* text) noexcept;

// Keeps text as the last error and returns code.
HRESULT Failed(std::string& lastError, HRESULT code, const char* text) noexcept;

// Runs body and turns whatever it raises into a result code, keeping the
// message in lastError: no exception leaves an interface method.
template <class F>
HRESULT Guard(std::string& lastError, F&& body) noexcept {
  try {
    body();
    return S_OK;
  } catch (const EStgError& e) {
    return Failed(lastError, e.Code, e.what());
  } catch (const std::bad_alloc&) {
    return Failed(lastError, E_OUTOFMEMORY, "Out of memory");
  } catch (const std::exception& e) {
    return Failed(lastError, E_FAIL, e.what());
  } catch (...) {
    return Failed(lastError, E_UNEXPECTED, "Unexpected failure");
  }
}

// Raises EStgError (E_POINTER) for a missing out argument.
template <class T>
void NeedOut(T* out) {
  if (!out) throw EStgError("An out argument is missing", E_POINTER);
}

}  // namespace qbstg
