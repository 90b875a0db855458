// The start of a fuzz target that needs the framework's units: they start as
// in a program's main, and since libFuzzer ends the process with exit(), they
// end before the process does, as in a program.
#pragma once

#include <cstdlib>

#include "QbUnits.h"

inline void StartFuzzUnits(int* argc, char*** argv) {
  QbInitializeUnits(*argc, *argv);
  std::atexit([] { QbFinalizeUnits(); });
}
