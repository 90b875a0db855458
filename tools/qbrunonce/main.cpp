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

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  try {
    TQbUnitsScope units(argc, argv, TQbProgramKind::CommandLineTool);
    return RunOnce();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qbrunonce: %s\n", e.what());
    return 1;
  }
}
