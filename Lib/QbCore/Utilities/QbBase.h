// Included first by every framework header. The framework reads with the
// platform layer's original names (TStringList, GUID, Format), and its public
// declarations are exported from the shared framework library.
#pragma once

#include "QuorbExport.h"

namespace platform {}
using namespace platform;
