// What every command-line tool of the framework shares: its exit codes, the
// way a failure reaches standard error, and JSON text for names that need
// not be UTF-8.
#pragma once

#include <functional>
#include <string>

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
// 1, each with its message on standard error.
int Run(const char* name, const std::function<int()>& work);

// One of the object manager's switches LOCAL, REMOTE and SELFREMOTE, after
// "-" or "/" in any case: every framework program takes them, so a tool's own
// option parsing passes over them.
bool IsFrameworkSwitch(const std::string& arg);

// s as a JSON string. Well-formed UTF-8 passes as it is; a byte that starts
// no UTF-8 character, and every control character, becomes \u00XX.
std::string JsonString(const std::string& s);

}  // namespace tool
