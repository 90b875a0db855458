// What every command-line tool of the framework shares: its exit codes, the
// way a failure reaches standard error, and JSON text for names that need
// not be UTF-8.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tool {

inline constexpr int kExitOk = 0;
// Refused or failed, with a message on standard error.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Wrong usage: ends the tool with kExitUsage and a hint to --help.
struct TUsageError {
  std::string Text;
};

// Refused input: the text says what is wrong and where; exit kExitFailure.
struct TInputError {
  std::string Text;
};

// "NAME: text" on standard error.
void Report(const std::string& text);

// Runs the tool's work as NAME (the units already started) and maps what it
// raises to the exit codes: usage errors to 2, input errors and exceptions to
// 1, each with its message on standard error. Then it flushes and closes
// the standard output: output that cannot be written (a full disk) fails
// with 1 and a message, whatever the work answered.
int Run(const char* name, const std::function<int()>& work);

// What every tool's command line holds: the command (the first word that is
// no option), its arguments, and the options every tool knows. Options may
// stand anywhere; "--" ends them, and "-" alone is an argument. The
// framework's switches (IsFrameworkSwitch) before "--" are passed over.
struct TCommandLine {
  std::string Command;
  std::vector<std::string> Args;
  bool Help = false;
  bool Version = false;
};
// Takes -h/--help and --version itself and hands every other option to
// option(name, value), where value() takes the next word as the option's
// value (a usage error when there is none); an option it answers false for
// is a usage error.
using TOptionHandler = std::function<bool(const std::string& name, const std::function<std::string()>& value)>;
TCommandLine ParseCommandLine(int argc, char** argv, const TOptionHandler& option);

// The whole content of a file, or of standard input for "-". A file larger
// than maxBytes is refused (TInputError) before more of it is read.
std::string ReadInput(const std::string& name, std::size_t maxBytes);

// One of the object manager's switches LOCAL, REMOTE and SELFREMOTE, after
// "-" or "/" in any case: every framework program takes them, so a tool's own
// option parsing passes over them.
bool IsFrameworkSwitch(const std::string& arg);

// s as a JSON string. Well-formed UTF-8 passes as it is; a byte that starts
// no UTF-8 character, and every control character, becomes \u00XX.
std::string JsonString(const std::string& s);

// Reads the JSON string whose opening quote is text[pos] and leaves pos
// behind its closing quote: the inverse of JsonString, so each escape from
// \u0000 to \u00ff gives that one byte. A string that cannot be read calls
// fail with the byte where and what is wrong; fail must raise.
using TJsonFail = std::function<void(std::size_t position, const std::string& what)>;
std::string ReadJsonString(const std::string& text, std::size_t& pos, const TJsonFail& fail);

}  // namespace tool
