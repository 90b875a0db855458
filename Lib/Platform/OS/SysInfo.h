// Names and clocks of the running system.
#pragma once

#include "QuorbExport.h"

#include <cstdint>
#include <string>

#include "ComBase.h"

QUORB_BEGIN_API
namespace platform {

// The host name up to its first dot; "" when it cannot be read.
std::string GetComputerName();
// The login name of the effective user; "" when it cannot be read.
std::string GetUserName();
// Milliseconds since the system started (CLOCK_BOOTTIME), wrapping at 2^32.
uint32_t GetTickCount();
// Full path of a module's file: nullptr gives the executable (/proc/self/exe
// resolved), a handle from dlopen that library's file; "" on failure.
std::string GetModuleFileName(const void* module);
// There is no system sound to play; does nothing and reports success.
bool MessageBeep(uint32_t type = 0);
// Suspends the calling thread for ms milliseconds.
void Sleep(uint32_t ms);

// True for a dotted IPv4 address: four decimal numbers 0-255 joined by dots.
bool IsIP(const std::string& text);
// The first IPv4 address of a host name as dotted text ("127.0.0.1"); the
// empty text when the name cannot be resolved.
std::string ResolveHost(const std::string& name);

}  // namespace platform
QUORB_END_API
