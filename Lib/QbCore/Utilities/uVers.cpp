/*
 * Returns a fixed version text, identical on every call.
 */
#include "uVers.h"

std::string QbGetVersionString() { return "2.01.47"; }
