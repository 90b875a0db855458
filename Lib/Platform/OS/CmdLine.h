// The program's command line: argument 0 is the executable's own path
// (/proc/self/exe), the parameters are argv[1..].
#pragma once

#include "QuorbExport.h"

#include <string>
#include <vector>

QUORB_BEGIN_API
namespace platform {

void SetCommandLine(int argc, char** argv);
// Replaces the parameters (argv[1..]); used by programs that re-parse and by tests.
void SetParams(std::vector<std::string> params);
int ParamCount();
// 0 gives the executable's path; an index outside 1..ParamCount the empty text.
std::string ParamStr(int index);

}  // namespace platform
QUORB_END_API
