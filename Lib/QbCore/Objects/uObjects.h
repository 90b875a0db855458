// The object manager's creation path as the repository uses it.
#pragma once

#include "QbBase.h"

#include "Classes.h"
#include "ComBase.h"
#include "uMixFunc.h"

#include <string>

QUORB_BEGIN_API

// An instance of the class clsid with the interface iid; raises on failure.
void QbNewObject(void** obj, const GUID& clsid, const GUID& iid);
template <class I>
void QbNewObject(ComPtr<I>& obj, const GUID& clsid) {
  QbNewObject(obj.ReleaseAndGetVoidAddress(), clsid, I::Iid);
}

// True when this process is the provider its settings name.
bool QbIsSelfProvider();
// The folder of the running executable, with its trailing delimiter.
std::string QbApplicationFolder();
// The key that scrambles protected texts in the repository.
TQbScrambleKey QbScrambleKey();

// The pool of idle repository storages; null outside the unit's lifetime.
TInterfaceList* QbStorageBuffer();

void uObjects_Initialization();
void uObjects_Finalization();

QUORB_END_API
