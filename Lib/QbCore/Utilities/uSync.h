// The named system mutex with a timed acquire. There is no release: the owner
// keeps it until it ends, which is what a single-instance guard needs.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <memory>
#include <string>

#include "Object.h"

QUORB_BEGIN_API

namespace platform {
class TNamedMutex;
}  // namespace platform

class TQbMutex : public TObject {
public:
  // Creates or opens the named mutex; when the system refuses, raises the
  // silent EAbort and no object results.
  explicit TQbMutex(const std::string& name);
  ~TQbMutex() override;
  // True only when ownership was obtained; 0 tests without waiting.
  bool Get(uint32_t timeoutMs);

private:
  std::unique_ptr<TNamedMutex> FHandle;
};

QUORB_END_API
