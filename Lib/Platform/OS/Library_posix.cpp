#include "Library.h"

#include <dlfcn.h>

#include "Files.h"
#include "SysUtils.h"

namespace platform {

namespace {

bool HasFolder(const std::string& fileName) { return fileName.find(PathDelim) != std::string::npos; }

bool EndsWithDll(const std::string& fileName) {
  return fileName.size() >= 4 && SameText(fileName.substr(fileName.size() - 4), ".dll");
}

std::string SoName(const std::string& fileName) { return fileName.substr(0, fileName.size() - 4) + ".so"; }

// The file dlopen gets for fileName: see LoadLibrary.
std::string LibraryFile(const std::string& fileName) {
  if (!HasFolder(fileName)) return fileName;
  const std::string resolved = ResolvePath(fileName);
  if (FileExists(resolved) || !EndsWithDll(fileName)) return resolved;
  const std::string so = ResolvePath(SoName(fileName));
  return FileExists(so) ? so : resolved;
}

HMODULE Open(const std::string& file, std::string* error) {
  HMODULE module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module && error) {
    const char* reason = dlerror();
    *error = reason ? reason : "cannot load " + file;
  }
  return module;
}

}  // namespace

HMODULE LoadLibrary(const std::string& fileName, std::string* error) {
  if (fileName.empty()) {
    if (error) *error = "no library named";
    return nullptr;
  }
  HMODULE module = Open(LibraryFile(fileName), error);
  // The loader's own search cannot be asked whether a name exists, so a bare
  // ".dll" name falls back to its ".so" when it fails to load.
  if (!module && !HasFolder(fileName) && EndsWithDll(fileName)) module = Open(SoName(fileName), error);
  return module;
}

bool LibraryFileExists(const std::string& fileName) {
  return HasFolder(fileName) && FileExists(LibraryFile(fileName));
}

void* GetProcAddress(HMODULE module, const std::string& name) {
  if (!module) return nullptr;
  return dlsym(module, name.c_str());
}

bool FreeLibrary(HMODULE module) { return module && dlclose(module) == 0; }

}  // namespace platform
