// The root of the platform's class tree: every object that lists, streams and
// owners may free through a base pointer derives from TObject.
#pragma once

#include "QuorbExport.h"

QUORB_BEGIN_API
namespace platform {

class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
  virtual ~TObject() = default;
};

}  // namespace platform
QUORB_END_API
