// A library loaded at run time, as the storage plugin and the proxy library
// are: it links the shared framework library and reports what it sees of the
// host's process state.
#include "QbUnits.h"
#include "uError.h"

extern "C" __attribute__((visibility("default"))) bool QbPluginSeesStartedUnits() { return QbUnitsInitialized(); }

extern "C" __attribute__((visibility("default"))) const void* QbPluginTraceList() { return QbError::GetTraceList(); }
