// The dump that export writes and import reads: a header line, then each
// key's line followed by its values' lines, each value as TYPE TEXT:
//
//   qbrepo-export 1
//   key 0 "\\Settings"
//   value "Port" int 3050
//
// People edit dumps: empty lines and lines beginning with # are passed
// over, and a line end may be CRLF.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QbBase.h"
#include "Variant.h"

namespace qbrepo {

constexpr const char* kExportHeader = "qbrepo-export 1";

// Each line with its line end.
std::string DumpKeyLine(int32_t root, const std::string& key);
// The value in full, protected images too; tool::TInputError for a value
// that has no text.
std::string DumpValueLine(const std::string& name, const Variant& value);

struct TImportKey {
  int32_t Root;
  std::string Key;
  std::vector<std::string> Names;
  std::vector<Variant> Values;
};

// The keys of a dump with their values, all checked; tool::TInputError
// names the file, line and column of the first fault.
std::vector<TImportKey> ParseDump(const std::string& file, const std::string& data);

}  // namespace qbrepo
