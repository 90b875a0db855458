/*
 * Turns the command line into a TOptions and checks the names that commands take. ParseArgs leaves
 * the general work to ParseCommandLine and claims only qbrepo's own options through its callback.
 * The other functions wrap the repository's own checks and turn a QbError into the tool's usage or
 * input errors, so callers meet one kind of failure.
 */
#include "Options.h"

#include <charconv>
#include <functional>

#include "SysUtils.h"
#include "uError.h"
#include "uFunc.h"
#include "uRepos.h"

namespace qbrepo {

using namespace tool;

TOptions ParseArgs(int argc, char** argv) {
  TOptions o;
  const TCommandLine line = ParseCommandLine(argc, argv, [&](const std::string& a, const std::function<std::string()>& value) {
    // --json returns before CommandOption is set, so any command may take it.
    if (a == "--json") {
      o.Json = true;
      return true;
    }
    if (a == "--internal") o.Internal = true;
    else if (a == "--remote") o.Remote = true;
    else if (a == "--type") o.Type = value();
    else if (a.rfind("--type=", 0) == 0) o.Type = a.substr(7);
    else if (a == "--from-file") o.FromFile = value();
    else if (a.rfind("--from-file=", 0) == 0) o.FromFile = a.substr(12);
    else return false;
    // Only the first command option is kept, without any =VALUE part: both --type=int and --type
    // int record --type.
    if (o.CommandOption.empty()) o.CommandOption = a.substr(0, a.find('='));
    return true;
  });
  // Copies the parsed line into the TCommandLine base and keeps the fields that the callback set
  // on o.
  static_cast<TCommandLine&>(o) = line;
  return o;
}

void NeedArgs(const TOptions& o, std::size_t least, std::size_t most) {
  if (o.Args.size() < least) throw TUsageError{o.Command + ": too few arguments"};
  if (o.Args.size() > most) throw TUsageError{o.Command + ": too many arguments"};
}

int32_t ParseRoot(const std::string& text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number, so 12a, -1 and 256 all fail.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 255)
    throw TUsageError{"ROOT must be a number 0-255, not '" + text + "'"};
  return value;
}

std::string ParseKey(const std::string& text) {
  // A key without a leading backslash is made absolute, so Settings becomes \Settings before it is
  // checked.
  const std::string key = text.empty() || text[0] != '\\' ? "\\" + text : text;
  try {
    QbCheckKeyPath(key);
  } catch (const QbError& e) {
    throw TInputError{e.Message()};
  }
  return key;
}

std::string ParseValueName(const std::string& text) {
  try {
    QbCheckValueName(text);
  } catch (const QbError& e) {
    throw TInputError{e.Message()};
  }
  return text;
}

GUID ParseGuid(const std::string& text, const char* what) {
  // A 26-character text is taken as the packed form. It counts only if packing the result again
  // gives the same text, ignoring case.
  if (text.size() == 26) {
    GUID guid;
    QbUnPackGUID(text, guid);
    if (SameText(QbPackGUID(guid), text)) return guid;
  } else {
    try {
      // A conversion failure is swallowed, so it ends in the usage error that names the argument.
      return StringToGUID(text);
    } catch (const Exception&) {
    }
  }
  throw TUsageError{std::string(what) + " must be a GUID, not '" + text + "'"};
}

}  // namespace qbrepo
