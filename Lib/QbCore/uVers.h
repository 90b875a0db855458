// The version the launcher shows ("Verze " + this text).
#pragma once

#include <string>

std::string QbGetVersionString();
