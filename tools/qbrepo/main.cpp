// qbrepo: looks into the configuration repository and changes it, through
// the framework alone (the object manager creates the storage), so that it
// works the same against any storage the manager is configured for.
#include "Commands.h"
#include "QbUnits.h"
#include "ToolSupport.h"

int main(int argc, char** argv) {
  TQbUnitsScope units(argc, argv, TQbProgramKind::CommandLineTool);
  return tool::Run("qbrepo", [&] { return qbrepo::Main(argc, argv); });
}
