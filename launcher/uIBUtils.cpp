#include "uIBUtils.h"

#include <string>

#include "Files.h"
#include "Registry.h"
#include "SysUtils.h"
#include "uMixFunc.h"

namespace {

constexpr const char* kBorlandKey = "SOFTWARE\\Borland\\InterBase\\CurrentVersion";
constexpr const char* kInterBaseCorpKey = "SOFTWARE\\InterBase Corp\\InterBase\\CurrentVersion";
constexpr const char* kClientLibrary = "GDS32.DLL";

// The client library in the current folder, then in each folder of PATH in
// its order.
bool ClientLibraryFound() {
  if (FileExists(kClientLibrary)) return true;
  const std::string path = GetEnvVar("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(PathSep[0], start);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(start, end - start);
    if (!folder.empty()) {
      if (folder.back() != PathDelim) folder += PathDelim;
      if (FileExists(folder + kClientLibrary)) return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

uint8_t IsIBInstalled() {
  uint8_t state = 2;
  TRegistry registry(QbRunningOnNT() ? KEY_READ : KEY_ALL_ACCESS);
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  bool opened = false;
  if (registry.KeyExists(kBorlandKey)) {
    opened = registry.OpenKey(kBorlandKey, false);
  } else if (registry.KeyExists(kInterBaseCorpKey)) {
    opened = registry.OpenKey(kInterBaseCorpKey, false);
  }
  if (opened && registry.ValueExists("Version")) {
    const std::string version = registry.ReadString("Version");
    if (AnsiUpperCase(version).find("FIREBIRD") != std::string::npos) {
      state = 0;
    } else {
      // The fifth character is the major version digit; a shorter text
      // offers its terminating zero there, which counts as older.
      const unsigned char digit = version.size() >= 5 ? static_cast<unsigned char>(version[4]) : 0;
      state = digit < '6' ? 1 : 0;
    }
  }
  if (state == 2 && ClientLibraryFound()) state = 3;
  registry.CloseKey();
  return state;
}
