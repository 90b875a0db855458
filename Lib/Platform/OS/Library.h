// Libraries loaded at run time: class libraries and the storage plugin. A
// handle stands for one load of a library; the library stays in memory until
// every handle of it is freed.
#pragma once

#include "QuorbExport.h"

#include <string>

QUORB_BEGIN_API
namespace platform {

using HMODULE = void*;

// Loads the library with every symbol bound at once, its symbols kept to
// itself. A name with a folder is found as an existing file is (without
// regard to case); a name ending in ".dll" (in any case) that names no file
// loads the ".so" of the same name in the same folder instead, so that
// settings written for Windows find the port's libraries. A name without a
// folder is searched by the system's loader. Null on failure, with the
// loader's reason in *error when given.
HMODULE LoadLibrary(const std::string& fileName, std::string* error = nullptr);
// Whether LoadLibrary finds a file for a name with a folder (its ".so" too).
bool LibraryFileExists(const std::string& fileName);
// The address of an exported symbol; null when the library has none.
void* GetProcAddress(HMODULE module, const std::string& name);
// Gives up one load of the library; true on success.
bool FreeLibrary(HMODULE module);

}  // namespace platform
QUORB_END_API
