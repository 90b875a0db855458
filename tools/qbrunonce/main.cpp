// qbrunonce: started at each session start by the desktop's autostart. Each
// value under HKEY_LOCAL_MACHINE\...\RunOnce is deleted and then its command
// is run, one after the other, so a program that registered itself before a
// restart goes on once after it, and only once.
#include <cstdio>
#include <string>
#include <vector>

#include "Exception.h"
#include "Process.h"
#include "QbUnits.h"
#include "Registry.h"
#include "ToolSupport.h"
#include "uVers.h"

namespace {

constexpr const char* kUsage =
    "Usage: qbrunonce\n"
    "       qbrunonce --help | --version\n"
    "\n"
    "Runs the commands that programs registered to run once after a restart:\n"
    "each value under HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce\n"
    "of the emulated registry is deleted, then its command is run and waited for.\n"
    "The desktop starts it at each session start.\n";

constexpr const char* kRunOnceKey = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

int RunOnce() {
  TRegistry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  if (!registry.KeyExists(kRunOnceKey)) return 0;
  // The values must go before their commands run: a command that restarts
  // the machine must not find itself registered again.
  if (!registry.OpenKey(kRunOnceKey, false)) {
    std::fprintf(stderr, "qbrunonce: cannot change %s in %s\n", kRunOnceKey,
                 RegistryRootFile(HKEY_LOCAL_MACHINE).c_str());
    return 1;
  }
  std::vector<std::string> names;
  registry.GetValueNames(names);
  int exitCode = 0;
  for (const std::string& name : names) {
    const TRegDataType type = registry.GetDataType(name);
    if (type != rdString && type != rdExpandString) continue;
    const std::string command = registry.ReadString(name);
    if (!registry.DeleteValue(name)) {
      std::fprintf(stderr, "qbrunonce: cannot delete the value %s\n", name.c_str());
      exitCode = 1;
      continue;
    }
    TProcessInfo info;
    if (CreateProcess(command, std::string(), info)) {
      WaitForProcess(info);
    } else {
      std::fprintf(stderr, "qbrunonce: cannot run %s\n", command.c_str());
      exitCode = 1;
    }
  }
  return exitCode;
}

int Run(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    if (!tool::IsFrameworkSwitch(argv[i])) args.emplace_back(argv[i]);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return tool::kExitOk;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("qbrunonce %s\n", QbGetVersionString().c_str());
    return tool::kExitOk;
  }
  if (!args.empty()) throw tool::TUsageError{"unknown argument " + args[0]};
  return RunOnce();
}

}  // namespace

int main(int argc, char** argv) {
  TQbUnitsScope units(argc, argv, TQbProgramKind::CommandLineTool);
  return tool::Run("qbrunonce", [&] { return Run(argc, argv); });
}
