// Helpers shared by the test programs: scratch folders and child processes.
#pragma once

#include "QbBase.h"

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DOClient.h"
#include "Variant.h"

namespace testutil {

// A fresh folder below the test's own temporary root, removed at destruction.
class ScratchDir {
public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return FPath; }
  // Path of a name inside the folder.
  std::string operator/(const std::string& name) const { return FPath + "/" + name; }

private:
  std::string FPath;
};

// Writes a file, creating its folders first.
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// Waits up to ten seconds for a file that another process makes; true when it is there.
bool WaitForFile(const std::string& path);

// Sets environment variables for the lifetime of the object and puts the
// former values back afterwards; std::nullopt unsets a variable.
class ScopedEnv {
public:
  using Values = std::initializer_list<std::pair<std::string, std::optional<std::string>>>;
  ScopedEnv(Values values);
  ScopedEnv(const std::string& name, const std::optional<std::string>& value)
      : ScopedEnv(Values{{name, value}}) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  struct Saved {
    std::string Name;
    std::optional<std::string> Value;
  };
  std::vector<Saved> FSaved;
};

// The message of the exception of type E that f raises; "no exception" when
// it raises none.
template <typename E, typename F>
std::string ExceptionText(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message();
  }
  return "no exception";
}

// The error number of the QbError that fn raises; 0 when it raises none.
int32_t QbErrorCode(const std::function<void()>& fn);

// The stored form of a value: its variant bytes in the object stream, as a
// storage keeps them.
std::string StoredForm(const Variant& value);
// A byte array whose stored form takes exactly storedBytes (at least the
// form of an empty one); its bytes follow a pattern.
Variant BytesOfStoredSize(int32_t storedBytes);
// The bytes of a byte array; "" for any other value.
std::string BytesOf(const Variant& value);
// Stored sizes of a value just below, at and just above the one limit for a
// value, and well above it.
struct TValueSizeCase {
  const char* Name;
  int32_t Stored;
};
std::vector<TValueSizeCase> ValueSizesAroundTheLimit();

// A raw connection to a provider on loopback at port, without the proxies,
// logged on as "user" on "computer" with this build's version; each reply is
// waited for 10 s at most.
std::unique_ptr<TDCOMClientSocket> LoggedOnClient(int32_t port);

// A loopback port that nothing listens on now (the system's choice for a
// listener closed again), for a server the test starts.
int32_t FreePort();

// A program built beside the test binary (bin/<name>).
std::string BinPath(const std::string& name);

// Starts a program (argv[0] is its path) with standard input from /dev/null,
// in cwd when given, its standard output to outFile and its standard error to
// errFile (or to outFile when errFile is empty) when given. Returns the pid.
int StartProgram(const std::vector<std::string>& argv, const std::string& cwd = "",
                 const std::string& outFile = "", const std::string& errFile = "");
// Starts and waits; returns the exit code as WaitChild does.
int RunProgram(const std::vector<std::string>& argv, const std::string& cwd = "",
               const std::string& outFile = "", const std::string& errFile = "");

// What a finished tool left behind.
struct TToolResult {
  int Code;
  std::string Out;
  std::string Err;
};
// Runs the tool built beside the test binary (bin/NAME) with args in folder
// cwd and collects its exit code, standard output and standard error.
TToolResult RunTool(const std::string& name, const std::vector<std::string>& args, const std::string& cwd);

// A child body runs in a fresh process of the test binary (--child=NAME ARGS...)
// and its return value becomes the exit code.
using ChildMain = std::function<int(const std::vector<std::string>& args)>;
struct ChildRegistrar {
  ChildRegistrar(const std::string& name, ChildMain body);
};
#define QUORB_TEST_CHILD(name)                                                      \
  static int name##_ChildBody(const std::vector<std::string>& args);                \
  static ::testutil::ChildRegistrar name##_ChildRegistrar(#name, name##_ChildBody); \
  static int name##_ChildBody([[maybe_unused]] const std::vector<std::string>& args)

// Runs a registered child and waits for it; returns its exit code
// (or 128 + signal).
int RunChild(const std::string& name, const std::vector<std::string>& args = {});

// Starts a registered child without waiting; returns its pid.
int StartChild(const std::string& name, const std::vector<std::string>& args = {});
int WaitChild(int pid);

// Dispatches --child=NAME when present; returns -1 when the process is no child.
int RunChildIfRequested(int argc, char** argv);

// The path of the running test binary.
std::string SelfPath();

}  // namespace testutil
