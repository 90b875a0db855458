// Whether a suitable InterBase-compatible database server is registered.
#pragma once

#include <cstdint>

// 0: Firebird, or InterBase 6 or later, is registered; 1: an older InterBase
// is registered; 2: no server version and no client library GDS32.DLL;
// 3: no server version, but GDS32.DLL lies in the current folder or on PATH.
uint8_t IsIBInstalled();
