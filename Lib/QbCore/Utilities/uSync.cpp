#include "uSync.h"

#include "Exception.h"
#include "Mutex.h"

TQbMutex::TQbMutex(const std::string& name) {
  try {
    FHandle = std::make_unique<TNamedMutex>(name);
  } catch (const Exception&) {
    throw EAbort();
  }
}

TQbMutex::~TQbMutex() = default;

bool TQbMutex::Get(uint32_t timeoutMs) { return FHandle->Wait(timeoutMs); }
