#include "QbUnits.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <string>

#include "CmdLine.h"
#include "DOClient.h"
#include "Files.h"
#include "FormatSettings.h"
#include "Process.h"
#include "SuperStream.h"
#include "uClasses.h"
#include "uDbgIntf.h"
#include "uError.h"
#include "uFunc.h"
#include "uObjects.h"
#include "uParams.h"
#include "uRepObj.h"
#include "uRepos.h"

namespace {

struct TQbUnitEntry {
  const char* Name;
  void (*Initialization)();
  void (*Finalization)();
};

// The units with work to do, in start order: the platform's regional
// settings, utilities, diagnostics, persistence, the repository's
// descriptors, the remote client's proxy repository, then the object
// manager, which registers its proxies there.
const TQbUnitEntry kUnits[] = {
    {"SysUtils", [] { FormatSettings() = TFormatSettings::Create(); }, [] {}},
    {"uClasses", uClasses_Initialization, uClasses_Finalization},
    {"uFunc", uFunc_Initialization, uFunc_Finalization},
    {"uError", uError_Initialization, uError_Finalization},
    {"uDbgIntf", QbStartDebugChannel, QbEndDebugChannel},
    {"uParams", uParams_Initialization, uParams_Finalization},
    {"SuperStream", [] {}, SuperStream_Finalization},
    {"uRepos", uRepos_Initialization, uRepos_Finalization},
    {"uRepObj", uRepObj_Initialization, uRepObj_Finalization},
    {"DOClient", DOClient_Initialization, DOClient_Finalization},
    {"uObjects", uObjects_Initialization, uObjects_Finalization},
};
constexpr std::size_t kUnitCount = sizeof kUnits / sizeof kUnits[0];

std::size_t gStarted = 0;
bool gInitialized = false;
bool gAtExitRegistered = false;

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
  // A program that leaves through exit() ends its units too, as Halt does.
  // Registered after the first start, the handler runs before the static
  // objects the units created on their way (window tables, sockets) are
  // destroyed; without it those were freed under the still-living units.
  if (!gAtExitRegistered) {
    gAtExitRegistered = true;
    std::atexit(QbFinalizeUnits);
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

void QbStartUnitsOrExit(int argc, char** argv, TQbProgramKind kind) {
  QbSetProgramKind(kind);
  std::string error;
  try {
    QbInitializeUnits(argc, argv);
    return;
  } catch (const Exception& e) {
    error = e.Message();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "an unknown error";
  }
  const std::string program = argc > 0 && argv[0] ? ExtractFileName(argv[0]) : "program";
  // Without a message box hook the text goes to standard error as one line.
  std::replace(error.begin(), error.end(), '\n', ' ');
  QbShowMessage(program, "the framework cannot start: " + error, 0 /* stop */, false);
  ExitProcess(1);
}
