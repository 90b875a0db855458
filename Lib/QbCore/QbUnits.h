// Unit start and end. The framework units run their initialisation in a fixed
// order before a program's own work and their finalisation in reverse order
// after it. The order is the explicit table in QbUnits.cpp, never the order of
// static initialisers; every program's main creates one TQbUnitsScope first.
#pragma once

#include "QbBase.h"

#include "uFunc.h"

QUORB_BEGIN_API

// Stores the command line, then initialises every unit in order. A unit whose
// initialisation throws stops the start: the units already started are
// finalised and the exception passes on. Calling it twice does nothing. A
// program that leaves through exit() finalises the units on its way out.
void QbInitializeUnits(int argc, char** argv);
// Finalises the started units in reverse order. Errors of one unit's
// finalisation do not keep the others from ending.
void QbFinalizeUnits();
bool QbUnitsInitialized();

// Starts the units for a program of that kind. A unit that cannot start (a
// setting that cannot be read) ends the program with exit code 1 after one
// line on standard error, or the error box of a program that has one
// (QbSetMessageBoxHook): no framework program runs on without its units.
void QbStartUnitsOrExit(int argc, char** argv, TQbProgramKind kind);

// A command-line tool says so here (TQbProgramKind::CommandLineTool), so that
// a refusal that ends it exits with code 1.
class TQbUnitsScope {
public:
  TQbUnitsScope(int argc, char** argv, TQbProgramKind kind = TQbProgramKind::Windowed) {
    QbStartUnitsOrExit(argc, argv, kind);
  }
  ~TQbUnitsScope() { QbFinalizeUnits(); }
  TQbUnitsScope(const TQbUnitsScope&) = delete;
  TQbUnitsScope& operator=(const TQbUnitsScope&) = delete;
};

QUORB_END_API
