/*
 * Tests the probe IsIBInstalled against a table of cases. Each case starts from a fresh fixture
 * world and writes version values under two registry keys. It can also place an empty gds32.dll in
 * one of several folders. PATH and the current folder are then set, and the probe's state is
 * compared with the table. A second test checks that the probe leaves the registry files
 * unchanged.
 */
#include "Files.h"
#include "LauncherFixture.h"
#include "Registry.h"
#include "uIBUtils.h"

namespace launchertest {
namespace {

constexpr const char* kKey1 = "SOFTWARE\\Borland\\InterBase\\CurrentVersion";
constexpr const char* kKey2 = "SOFTWARE\\InterBase Corp\\InterBase\\CurrentVersion";

// Where the client library lies for one case.
enum TLibrary { libNone, libOnPath, libCurrent, libUnlisted };

struct ProbeCase {
  const char* Name;
  // Key1Version is written under kKey1 and Key2Version under kKey2.
  const char* Key1Version;  // nullptr: no value; "-": no key
  const char* Key2Version;
  TLibrary Library;
  uint8_t Expected;
};

class IBUtilsTest : public TLauncherWorld {
protected:
  void WriteVersion(const char* key, const char* version) {
    // "-" leaves the key absent. An empty string creates the key with no Version value, and any
    // other text is written as Version.
    if (std::string(version) == "-") return;
    TRegistry registry;
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey(key, true));
    if (version[0] != '\0') registry.WriteString("Version", version);
  }
};

TEST_F(IBUtilsTest, RegistryThenClientLibrary) {
  const ProbeCase cases[] = {
      {"InterBase 6 under key 1", "WI-V6.0.1.6", "-", libNone, 0},
      {"InterBase 5 under key 2", "-", "WI-V5.6.0.29", libNone, 1},
      {"Firebird named", "WI-V6.2.972 Firebird 1.0", "-", libNone, 0},
      {"firebird in lower case before the digit", "WI-V5.2 firebird", "-", libNone, 0},
      {"major version 10 reads as 1", "WI-V10.0", "-", libNone, 1},
      {"four characters", "WI-V", "-", libNone, 1},
      {"version decides, library not looked for", "WI-V6.0", "-", libOnPath, 0},
      {"old version despite the library", "WI-V5.0", "-", libOnPath, 1},
      {"key 1 without value hides key 2", "", "WI-V6.0", libNone, 2},
      {"key 1 without value, library on PATH", "", "WI-V6.0", libOnPath, 3},
      {"no keys, library on PATH", "-", "-", libOnPath, 3},
      {"no keys, library in the current folder", "-", "-", libCurrent, 3},
      {"no keys, library only in an unlisted folder", "-", "-", libUnlisted, 2},
      {"nothing at all", "-", "-", libNone, 2},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // TearDown then SetUp gives each table row a fresh scratch root, registry and environment
    // within the one test.
    TearDown();
    SetUp();
    WriteVersion(kKey1, c.Key1Version);
    WriteVersion(kKey2, c.Key2Version);
    for (const char* folder : {"bin one", "lib", "cwd", "elsewhere"}) {
      std::filesystem::create_directories(*FRoot / folder);
    }
    // The name is found without regard to case; empty PATH items are skipped.
    const char* libraryFolder = c.Library == libOnPath    ? "lib"
                                : c.Library == libCurrent ? "cwd"
                                : c.Library == libUnlisted ? "elsewhere"
                                                           : nullptr;
    if (libraryFolder) testutil::WriteFile(*FRoot / (std::string(libraryFolder) + "/gds32.dll"), "");
    // PATH begins with two empty items and ends with "lib/" and a trailing separator. The "cwd"
    // and "elsewhere" folders are not on it, so the libCurrent row expecting 3 shows that the
    // current folder is searched as well.
    testutil::ScopedEnv path("PATH", "::" + (*FRoot / "bin one") + ":" + (*FRoot / "lib") + "/:");
    const std::string savedDir = GetCurrentDir();
    // The current folder is changed only around the probe and restored, so later rows and tests
    // start from the same folder.
    ASSERT_TRUE(SetCurrentDir(*FRoot / "cwd"));
    const uint8_t state = IsIBInstalled();
    SetCurrentDir(savedDir);
    EXPECT_EQ(state, c.Expected);
  }
}

TEST_F(IBUtilsTest, ProbeChangesNothing) {
  WriteVersion(kKey1, "");
  // The registry folder holds one file per root key. Comparing it before and after shows that the
  // probe writes nothing to HKEY_LOCAL_MACHINE.
  const std::string before = testutil::ReadFile(FRegistry + "/HKEY_LOCAL_MACHINE.reg");
  EXPECT_EQ(IsIBInstalled(), 2);
  EXPECT_EQ(testutil::ReadFile(FRegistry + "/HKEY_LOCAL_MACHINE.reg"), before);
  EXPECT_FALSE(testutil::Exists(FRegistry + "/HKEY_CURRENT_USER.reg"));
}

}  // namespace
}  // namespace launchertest
