/*
 * Wraps the platform named mutex, turning any Exception from its creation into an EAbort that
 * names the mutex and the cause.
 */
#include "uSync.h"

#include "Exception.h"
#include "Mutex.h"

TQbMutex::TQbMutex(const std::string& name) {
  try {
    FHandle = std::make_unique<TNamedMutex>(name);
  } catch (const Exception& e) {
    throw EAbort("The named mutex " + name + " cannot be made: " + e.Message());
  }
}

TQbMutex::~TQbMutex() = default;

bool TQbMutex::Get(uint32_t timeoutMs) { return FHandle->Wait(timeoutMs); }
