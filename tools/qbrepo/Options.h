// qbrepo's command line and the names it takes: roots, key paths, value
// names and class identifiers, checked as the repository checks them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ToolSupport.h"
#include "iQuorbBase.h"

namespace qbrepo {

struct TOptions : tool::TCommandLine {
  std::string Type = "string";
  bool Internal = false;
  bool Remote = false;
  bool Json = false;
  // --from-file FILE: set takes the value from the file.
  std::optional<std::string> FromFile;
  // The first option given that belongs to one command (a batch takes none).
  std::string CommandOption;
  // A batch line while the batch itself comes from standard input, which
  // then holds no dump and no value.
  bool InputTaken = false;
};

TOptions ParseArgs(int argc, char** argv);
// A usage error unless the command has from least to most arguments.
void NeedArgs(const TOptions& o, std::size_t least, std::size_t most);

int32_t ParseRoot(const std::string& text);
// A key as the user gives it: absolute, checked.
std::string ParseKey(const std::string& text);
std::string ParseValueName(const std::string& text);
// {8-4-4-4-12} or packed; what names the argument in the usage error.
GUID ParseGuid(const std::string& text, const char* what);

}  // namespace qbrepo
