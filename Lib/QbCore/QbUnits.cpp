#include "QbUnits.h"

#include <cstddef>

#include "CmdLine.h"
#include "FormatSettings.h"
#include "SuperStream.h"
#include "uClasses.h"
#include "uDbgIntf.h"
#include "uError.h"
#include "uFunc.h"
#include "uParams.h"

namespace {

struct TQbUnitEntry {
  const char* Name;
  void (*Initialization)();
  void (*Finalization)();
};

// The units with work to do, in start order: the platform's regional
// settings, utilities, diagnostics, then persistence. Later units
// (repository, object manager) append here.
const TQbUnitEntry kUnits[] = {
    {"SysUtils", [] { FormatSettings() = TFormatSettings::Create(); }, [] {}},
    {"uClasses", uClasses_Initialization, uClasses_Finalization},
    {"uFunc", uFunc_Initialization, uFunc_Finalization},
    {"uError", uError_Initialization, uError_Finalization},
    {"uDbgIntf", QbStartDebugChannel, QbEndDebugChannel},
    {"uParams", uParams_Initialization, uParams_Finalization},
    {"SuperStream", [] {}, SuperStream_Finalization},
};
constexpr std::size_t kUnitCount = sizeof kUnits / sizeof kUnits[0];

std::size_t gStarted = 0;
bool gInitialized = false;

}  // namespace

void QbInitializeUnits(int argc, char** argv) {
  if (gInitialized) return;
  SetCommandLine(argc, argv);
  gInitialized = true;
  try {
    for (; gStarted < kUnitCount; ++gStarted) kUnits[gStarted].Initialization();
  } catch (...) {
    QbFinalizeUnits();
    throw;
  }
}

void QbFinalizeUnits() {
  while (gStarted > 0) {
    --gStarted;
    try {
      kUnits[gStarted].Finalization();
    } catch (...) {
      // A unit that fails to end must not keep the earlier units from ending.
    }
  }
  gInitialized = false;
}

bool QbUnitsInitialized() { return gInitialized; }
