/*
 * Tests loading a shared object through Windows-style calls. A .dll name in any case resolves to
 * the .so beside it, symbols are looked up through the handle, and failures report the loader's
 * reason through the optional error string.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "Library.h"
#include "TestClassLib.h"
#include "TestUtil.h"

using namespace platform;

namespace {

// RTLD_NOLOAD reports an object already in the process without loading it; the handle it returns
// adds a reference, so it is closed at once to leave the count unchanged.
bool IsLoaded(const std::string& file) {
  void* handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

TEST(LibraryTest, WindowsNameFindsTheSharedObjectBesideIt) {
  const std::string so = testutil::BinPath("TestClassLib.so");
  for (const char* name : {"TestClassLib.dll", "testclasslib.DLL", "TestClassLib.so", "TESTCLASSLIB.SO"}) {
    SCOPED_TRACE(name);
    std::string error = "untouched";
    HMODULE module = LoadLibrary(testutil::BinPath(name), &error);
    ASSERT_NE(module, nullptr) << error;
    // A successful load leaves the error string exactly as passed in.
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(IsLoaded(so));
    auto users = reinterpret_cast<TTestClassLibUsers>(GetProcAddress(module, TestClassLibUsersName));
    ASSERT_NE(users, nullptr);
    EXPECT_EQ(users(), 0);
    EXPECT_NE(GetProcAddress(module, "DllGetClassObject"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
    // Its symbols stay its own.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, TestClassLibUsersName), nullptr);
    EXPECT_TRUE(FreeLibrary(module));
    // FreeLibrary must drop the last reference, since the next name in the loop expects a fresh
    // load.
    EXPECT_FALSE(IsLoaded(so));
  }
}

TEST(LibraryTest, FailuresGiveTheLoadersReason) {
  testutil::ScratchDir dir;
  testutil::WriteFile(dir / "Broken.so", "not a library");
  struct Case {
    std::string Name;
    const char* Reason;
  };
  // Each reason must mention the file the loader dealt with: the given name for a missing file,
  // and the .so name for a broken file or a bare name searched for.
  const Case cases[] = {
      {dir / "Missing.dll", "Missing.dll"},
      {dir / "Broken.dll", "Broken.so"},
      {"NoSuchLibrary.dll", "NoSuchLibrary.so"},
      {"", "no library named"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string error;
    EXPECT_EQ(LoadLibrary(c.Name, &error), nullptr);
    EXPECT_NE(error.find(c.Reason), std::string::npos) << error;
  }
  EXPECT_EQ(LoadLibrary(dir / "Missing.dll"), nullptr);
  EXPECT_FALSE(FreeLibrary(nullptr));
  EXPECT_EQ(GetProcAddress(nullptr, "DllGetClassObject"), nullptr);
}

}  // namespace
