// File-name masks as the platform's file dialogs and archive tools use them:
// '*' any run of characters, '?' exactly one character, '[a-z]' a set of
// characters with ranges, '[!a-z]' its complement. Letters compare without
// regard to case, UTF-8 characters included.
#pragma once

#include "QuorbExport.h"

#include <string>

#include "Exception.h"

QUORB_BEGIN_API
namespace platform {

QUORB_DECLARE_EXCEPTION(EMaskException, Exception);

// True when FileName matches Mask. A set without its closing bracket raises
// EMaskException "'%s' is an invalid mask at (%d)".
bool MatchesMask(const std::string& fileName, const std::string& mask);

}  // namespace platform
QUORB_END_API
