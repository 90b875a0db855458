// The version the launcher shows ("Verze " + this text).
#pragma once

#include "QbBase.h"

#include <string>

QUORB_BEGIN_API

std::string QbGetVersionString();

QUORB_END_API
