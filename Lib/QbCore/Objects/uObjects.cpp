#include "uObjects.h"

#include <memory>

#include "Files.h"
#include "QbErrors.h"
#include "uError.h"
#include "uFunc.h"

namespace {

std::unique_ptr<TInterfaceList> gStorageBuffer;

}  // namespace

void QbNewObject(void** obj, const GUID& clsid, const GUID&) {
  *obj = nullptr;
  throw QbError::CreateFmt(QbErrClassNotRegistered, 2, {QbPackGUID(clsid)});
}

bool QbIsSelfProvider() { return true; }

std::string QbApplicationFolder() { return ExtractFilePath(QbGetDLLName(0)); }

TQbScrambleKey QbScrambleKey() { return QbBuiltInScrambleKey; }

TInterfaceList* QbStorageBuffer() { return gStorageBuffer.get(); }

void uObjects_Initialization() { gStorageBuffer = std::make_unique<TInterfaceList>(); }

void uObjects_Finalization() { gStorageBuffer.reset(); }
