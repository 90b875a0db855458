/*
 * Writes repository keys and values as the lines of a dump, and reads a whole dump back into keys
 * with their values. DumpKeyLine and DumpValueLine build one line each from JsonString and
 * ValueText. ParseDump walks the text line by line, requires the header first, then gives each
 * line to a TValueParser. Each value line is attached to the latest key line, so a value line only
 * makes sense after a key line.
 */
#include "Dump.h"

#include <algorithm>

#include "Options.h"
#include "SysUtils.h"
#include "ToolSupport.h"
#include "ValueText.h"

namespace qbrepo {

using namespace tool;

std::string DumpKeyLine(int32_t root, const std::string& key) {
  return "key " + std::to_string(root) + " " + JsonString(key) + "\n";
}

// Passes true so that protected byte images are written in full instead of as ***, which Bytes
// could not read back on import.
std::string DumpValueLine(const std::string& name, const Variant& value) {
  return "value " + JsonString(name) + " " + ValueText(value, true) + "\n";
}

// The whole dump is read and checked before anything is written.
std::vector<TImportKey> ParseDump(const std::string& file, const std::string& data) {
  std::vector<TImportKey> keys;
  std::size_t start = 0;
  int line = 0;
  bool header = false;
  while (start < data.size()) {
    std::size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    std::string text = data.substr(start, end - start);
    // On a last line without a line end, start becomes size + 1, which ends the loop.
    start = end + 1;
    ++line;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const std::string where = file + ":" + std::to_string(line);
    if (!header) {
      // The header must be the very first line, because blank and comment lines are only passed
      // over after it.
      if (text != kExportHeader) throw TInputError{where + ": not a qbrepo dump (no '" + kExportHeader + "' line)"};
      header = true;
      continue;
    }
    if (text.empty() || text[0] == '#') continue;
    TValueParser parser(text, where);
    const std::string what = parser.Word();
    if (what == "key") {
      TImportKey key;
      const std::string root = parser.Word();
      // Errors from ParseRoot and ParseKey are raised again through Fail, so that they name the
      // file, the line and the column.
      try {
        key.Root = ParseRoot(root);
        key.Key = ParseKey(parser.Quoted());
      } catch (const TUsageError& e) {
        parser.Fail(e.Text);
      } catch (const TInputError& e) {
        parser.Fail(e.Text);
      }
      keys.push_back(std::move(key));
    } else if (what == "value") {
      if (keys.empty()) parser.Fail("a value before the first key");
      const std::string name = parser.Quoted();
      try {
        ParseValueName(name);
      } catch (const TInputError& e) {
        parser.Fail(e.Text);
      }
      TImportKey& key = keys.back();
      // Names are compared without regard to case, so Port and PORT in one key fail.
      if (std::any_of(key.Names.begin(), key.Names.end(), [&](const std::string& n) { return AnsiSameText(n, name); }))
        parser.Fail("the value " + name + " twice in one key");
      key.Names.push_back(name);
      key.Values.push_back(parser.Value());
    } else {
      parser.Fail("'key' or 'value' expected");
    }
    // Each line holds exactly one key or one value. Anything left after it, apart from blanks,
    // fails.
    if (!parser.AtEnd()) parser.Fail("text after the value");
  }
  // Reached only for empty data. A lone line end already fails the header check.
  if (!header) throw TInputError{file + ": empty, not a qbrepo dump"};
  return keys;
}

}  // namespace qbrepo
