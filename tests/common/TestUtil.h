// Helpers shared by the test programs: scratch folders and child processes.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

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
