/*
 * Drives the object manager from uObjects.h through its settings, its start and end, creation of
 * objects from class libraries, and the single-instance guard on the storage. Each test's fixture
 * sends the registry to the scratch folder through QUORB_REGISTRY_DIR. It restarts the manager as
 * if it were App.exe in that folder, with QUORB.CFG written there in Client and Server sections.
 * Creation is checked against TestClassLib, a bare library without exports, and a hook through
 * which the program serves its own classes. Guard tests use extra threads and child runs of this
 * test program to see whether the named mutex is held.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Classes.h"
#include "CmdLine.h"
#include "DOClient.h"
#include "Exception.h"
#include "QbErrors.h"
#include "Registry.h"
#include "SysInfo.h"
#include "SysUtils.h"
#include "TestClassLib.h"
#include "TestUtil.h"
#include "uBaseObjects.h"
#include "uDbgIntf.h"
#include "uError.h"
#include "uFunc.h"
#include "uMixFunc.h"
#include "uObjects.h"
#include "uSync.h"

using namespace platform;

namespace {

// Registry path under HKEY_CURRENT_USER whose Client and Server subkeys the manager reads.
const char* const kRepositoryKey = "\\Software\\Kelvara a.s.\\Repository";
// A class identifier that nothing registers, used to make a lookup fail.
const GUID kUnregisteredClass = {0x0D1E2F30, 0x4152, 0x6374, {0x85, 0x96, 0xA7, 0xB8, 0xC9, 0xDA, 0xEB, 0xFC}};

// Settings name the library by its .dll name, and the manager keeps that name as the library's
// key. The file the process actually has loaded is the .so beside it, which is what IsLoaded is
// asked about.
std::string ClassLib() { return testutil::BinPath("TestClassLib.dll"); }
std::string ClassLibFile() { return testutil::BinPath("TestClassLib.so"); }
std::string BareLib() { return testutil::BinPath("TestClassLibBare.so"); }

// Whether the process has the library loaded, asked without loading it.
bool IsLoaded(const std::string& file) {
  // RTLD_NOLOAD gives a handle only if the library is already loaded, and raises its count.
  // Closing at once undoes that, so the check never keeps the library in memory.
  void* handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

std::vector<std::string> Params() {
  std::vector<std::string> params;
  // Parameters 1 to ParamCount, without the program name, in the form SetParams takes back.
  for (int i = 1; i <= ParamCount(); ++i) params.push_back(ParamStr(i));
  return params;
}

// Blocks until the file exists; false after 30 seconds.
bool AwaitFile(const std::string& path) {
  // 3000 polls 10 ms apart make up the 30-second limit.
  for (int i = 0; i < 3000; ++i) {
    if (testutil::Exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Whether another thread of this process could take the named mutex now.
bool TakenByAnotherThread(const std::string& name) {
  bool got = false;
  // Running on a new thread means a hold by the calling test thread also counts as taken. Get(0)
  // asks without waiting.
  std::thread([&] { got = TQbMutex(name).Get(0); }).join();
  return got;
}

// An object the test program serves itself, through the in-process hook.
class TLocalGreeting : public TInterfacedImpl<ITestGreeting> {
public:
  // Returns text that differs from the library's greeting, so a test can tell which side served
  // the object.
  HRESULT Greet(std::string* text) override {
    *text = "from the program";
    return S_OK;
  }
};

class TLocalFactory : public TInterfacedImpl<IQbClassFactory> {
public:
  // Ignores the outer object and makes a new greeting on each call. QueryInterface either fills
  // obj or reports the interface as missing.
  HRESULT CreateInstance(IUnknown*, const GUID& iid, void** obj) override {
    ComPtr<TLocalGreeting> greeting(new TLocalGreeting);
    return greeting->QueryInterface(iid, obj);
  }
  // Does nothing; it only reports success.
  HRESULT LockServer(bool) override { return S_OK; }
};

// Hook for QbSetInProcessClassObjectHook: every class identifier gets a new local factory, queried
// for iid.
HRESULT LocalClassObject(const GUID&, const GUID& iid, void** obj) {
  ComPtr<TLocalFactory> factory(new TLocalFactory);
  return factory->QueryInterface(iid, obj);
}

// Throws instead of returning an HRESULT. The failure table expects the manager to report this as
// E_UNEXPECTED.
HRESULT RaisingClassObject(const GUID&, const GUID&, void**) { throw Exception("the hook fails"); }

// Every test runs the manager for a program App.exe in a scratch folder with
// a registry of its own; the end puts the running program's manager back.
class ObjectManagerTest : public ::testing::Test {
protected:
  // Saves the parameters before any test changes them and sends the registry into the scratch
  // folder. The optional lets TearDown end that variable early.
  void SetUp() override {
    FParams = Params();
    FEnv.emplace("QUORB_REGISTRY_DIR", FDir.Path());
  }
  // Order matters: the hook, parameters and registry variable are put back before the restart, so
  // the restarted manager reads the normal environment.
  void TearDown() override {
    QbSetInProcessClassObjectHook(nullptr);
    SetParams(FParams);
    FEnv.reset();
    Restart("");
  }
  // New settings reach the running manager only by ending it, setting the name, and initializing
  // it again, in that order.
  static void Restart(const std::string& exe) {
    uObjects_Finalization();
    QbSetManagerExeNameForTesting(exe);
    uObjects_Initialization();
  }
  std::string Exe() const { return FDir / "App.exe"; }
  // Each section text must end with its own CRLF, because the server header follows client
  // directly.
  void WriteConfig(const std::string& client, const std::string& server) {
    testutil::WriteFile(FDir / "QUORB.CFG", "[Client]\r\n" + client + "[Server]\r\n" + server);
  }
  // The manager of App.exe, its storage classes served by library, the
  // single-instance guard named after the scratch folder's "Storage".
  void UseStorageLibrary(const std::string& library, const std::string& client = "",
                         const std::string& server = "") {
    // The first occurrence of a key wins.
    WriteConfig(client, server + "StorageDLL=" + library + "\r\nStorageFile=" + FDir / "Storage" + "\r\n");
    // Here server text comes before the appended keys, so a StorageFile in server overrides the
    // one added here. The guard tests rely on this.
    Restart(Exe());
  }
  TQbManagerSettings Read(const std::vector<std::string>& params) {
    // Parameters are set first, because switches such as /REMOTE change what the settings read
    // gives.
    SetParams(params);
    return QbReadManagerSettings(Exe());
  }
  static void WriteRegistry(const std::string& section, const std::string& name, const std::string& value) {
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    // An ASSERT_ inside a void helper only returns from the helper; the calling test carries on.
    ASSERT_TRUE(reg.OpenKey(std::string(kRepositoryKey) + "\\" + section, true));
    reg.WriteString(name, value);
  }
  static int32_t LibraryCount() {
    TQbThreadCollection* libraries = QbLibraryCollection();
    // The count is read under the collection's lock and unlocked after.
    const int32_t count = libraries->Lock()->GetCount();
    libraries->Unlock();
    return count;
  }

  // Declared before FEnv, so the environment variable is restored before the folder it names is
  // removed.
  testutil::ScratchDir FDir;
  std::optional<testutil::ScopedEnv> FEnv;
  std::vector<std::string> FParams;
};

// ---- Settings ---------------------------------------------------------------

// The numeric keys with their defaults and another value each within their
// range; four names stand in both sections.
struct TNumberKey {
  const char* Section;
  const char* Name;
  int32_t Default;
  int32_t Other;
  // Reads the matching member, so a single loop can check every key.
  int32_t (*Get)(const TQbManagerSettings& s);
};
// A captureless lambda converts to the plain function pointer Get.
#define NUMBER_KEY(section, name, value, other, member) \
  {section, name, value, other, [](const TQbManagerSettings& s) -> int32_t { return s.member; }}
// Each Other value differs from its default, so a test sees whether the file was read. The shared
// names show that each section feeds its own member.
const TNumberKey kNumberKeys[] = {
    NUMBER_KEY("Client", "ServerNotificationInterval", 60, 1001, Client.ServerNotificationInterval),
    NUMBER_KEY("Client", "RecvBufferSize", 32768, 1002, Client.RecvBufferSize),
    NUMBER_KEY("Client", "SendBufferSize", 32768, 1003, Client.SendBufferSize),
    NUMBER_KEY("Client", "CompressionLevel", 0, 2, Client.CompressionLevel),
    NUMBER_KEY("Client", "MinSizeForCompression", 128, 1005, Client.MinSizeForCompression),
    NUMBER_KEY("Client", "SocketBufferSize", 65536, 1006, Client.SocketBufferSize),
    NUMBER_KEY("Client", "RecvTimeout", -2, 1007, Client.RecvTimeout),
    NUMBER_KEY("Server", "ProviderType", 0, 3, Server.ProviderType),
    NUMBER_KEY("Server", "MaxOpenedUnusedConnections", -1, 1009, Server.MaxOpenedUnusedConnections),
    NUMBER_KEY("Server", "UnusedConnectionLifeTime", 360, 1010, Server.UnusedConnectionLifeTime),
    NUMBER_KEY("Server", "SocketBufferSize", 65536, 1011, Server.SocketBufferSize),
    NUMBER_KEY("Server", "ClientInactivityTime", 360, 1012, Server.ClientInactivityTime),
    NUMBER_KEY("Server", "Port", 8090, 1013, Server.Port),
    NUMBER_KEY("Server", "SerializeServerPersistence", 0, 1, Server.SerializeServerPersistence),
    NUMBER_KEY("Server", "CompressionLevel", 0, 3, Server.CompressionLevel),
    NUMBER_KEY("Server", "MinSizeForCompression", 128, 1016, Server.MinSizeForCompression),
    NUMBER_KEY("Server", "RecvTimeout", 60000, 1017, Server.RecvTimeout),
};
#undef NUMBER_KEY

TEST_F(ObjectManagerTest, WithoutFileOrRegistryValuesEverySettingIsItsDefault) {
  const TQbManagerSettings s = Read({});
  for (const TNumberKey& key : kNumberKeys) {
    SCOPED_TRACE(std::string(key.Section) + " " + key.Name);
    EXPECT_EQ(key.Get(s), key.Default);
  }
  // ApplicationFolder is the exe's folder with a trailing slash.
  EXPECT_EQ(s.ApplicationFolder, FDir.Path() + "/");
  EXPECT_TRUE(s.Client.Local);
  EXPECT_EQ(s.Client.ServerName, QbGetComputerName());
  EXPECT_EQ(s.Server.ProviderEXE, Exe());
  // Unset library and program paths default to names in the application folder, while StorageFile
  // stays a bare name.
  EXPECT_EQ(s.Server.StorageDLL, FDir / "QbStg10.dll");
  EXPECT_EQ(s.Server.StorageFile, "Storage");
  EXPECT_TRUE(s.Server.CheckSingleInstance);
  EXPECT_EQ(s.Server.Locale, "cs_CZ.cp1250");
  EXPECT_EQ(s.Server.ServiceNameSuffix, "");
  // Local is on and ProviderEXE is this program, so the program provides its own objects.
  EXPECT_TRUE(s.IsSelfProvider);
  // The registry key is made for whoever fills it later.
  TRegistry reg(KEY_READ);
  reg.SetRootKey(HKEY_CURRENT_USER);
  EXPECT_TRUE(reg.KeyExists(kRepositoryKey));
}

TEST_F(ObjectManagerTest, FileWithBothSectionsGivesEveryKeyAndLeavesTheRegistryAlone) {
  std::string client = "Local=0\r\nServerName=far\r\n";
  // ProviderEXE is resolved against the application folder with ".." collapsed. StorageFile loses
  // its surrounding spaces, and the absolute StorageDLL is kept as written.
  std::string server =
      "ProviderEXE=sub/../Prov.exe\r\nStorageDLL=/opt/stg.dll\r\nStorageFile= Data \r\nCheckSingleInstance=0\r\n"
      "Locale=en_US\r\nServiceNameSuffix=X\r\n";
  // Adds each numeric key to its own section's text, with its Other value.
  for (const TNumberKey& key : kNumberKeys)
    (std::string(key.Section) == "Client" ? client : server) +=
        std::string(key.Name) + "=" + std::to_string(key.Other) + "\r\n";
  WriteConfig(client, server);
  const TQbManagerSettings s = Read({});
  for (const TNumberKey& key : kNumberKeys) {
    SCOPED_TRACE(std::string(key.Section) + " " + key.Name);
    EXPECT_EQ(key.Get(s), key.Other);
  }
  EXPECT_FALSE(s.Client.Local);
  EXPECT_EQ(s.Client.ServerName, "far");
  EXPECT_EQ(s.Server.ProviderEXE, FDir / "Prov.exe");
  EXPECT_EQ(s.Server.StorageDLL, "/opt/stg.dll");
  EXPECT_EQ(s.Server.StorageFile, "Data");
  EXPECT_FALSE(s.Server.CheckSingleInstance);
  EXPECT_EQ(s.Server.Locale, "en_US");
  EXPECT_EQ(s.Server.ServiceNameSuffix, "X");
  EXPECT_FALSE(s.IsSelfProvider);
  // Settings from a complete file leave the registry untouched, so the file backing the redirected
  // registry is never written.
  EXPECT_FALSE(testutil::Exists(FDir / "HKEY_CURRENT_USER.reg"));
}

TEST_F(ObjectManagerTest, FileWithOnlyOneSectionIsIgnoredForTheRegistry) {
  WriteRegistry("Client", "Local", "0");
  WriteRegistry("Client", "ServerName", "from-registry");
  WriteRegistry("Server", "Port", "9000");
  // A file with only a Client section is ignored whole, so values come from the registry, even for
  // Client.
  testutil::WriteFile(FDir / "QUORB.CFG", "[Client]\r\nServerName=from-file\r\nLocal=1\r\n");
  TQbManagerSettings s = Read({});
  EXPECT_FALSE(s.Client.Local);
  EXPECT_EQ(s.Client.ServerName, "from-registry");
  EXPECT_EQ(s.Server.Port, 9000);

  // Section names match without regard to case, so this counts as both sections. The empty file
  // then wins over the registry and every value is its default.
  testutil::WriteFile(FDir / "QUORB.CFG", "[client]\r\n[SERVER]\r\n");
  s = Read({});
  EXPECT_TRUE(s.Client.Local);
  EXPECT_EQ(s.Client.ServerName, QbGetComputerName());
  EXPECT_EQ(s.Server.Port, 8090);
}

TEST_F(ObjectManagerTest, BlankValuesGiveTheDefaults) {
  struct Case {
    const char* Name;
    const char* Server;
    const char* StorageFile;
    int32_t Port;
  };
  // Blank or space-only values, quoted ones too, fall back to the default. A present value is kept
  // exactly as written: ..\Data is not resolved.
  const Case cases[] = {
      {"three spaces", "StorageFile=\"   \"\r\nPort=\"   \"\r\n", "Storage", 8090},
      {"empty values", "StorageFile=\r\nPort=\r\n", "Storage", 8090},
      {"text kept as read", "StorageFile=..\\Data\r\nPort=8091\r\n", "..\\Data", 8091},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteConfig("", c.Server);
    const TQbManagerSettings s = Read({});
    EXPECT_EQ(s.Server.StorageFile, c.StorageFile);
    EXPECT_EQ(s.Server.Port, c.Port);
  }
}

TEST_F(ObjectManagerTest, SwitchesDecideWhereObjectsComeFrom) {
  const std::string computer = QbGetComputerName();
  // ProviderEXE is compared with the exe path without regard to case, so APP.EXE in App.exe's
  // folder still counts as this program when the server is local.
  const std::string upperExe = FDir.Path() + "/APP.EXE";
  struct Case {
    const char* Name;
    std::string Client;
    std::string Server;
    std::vector<std::string> Params;
    bool Local;
    std::string ServerName;
    std::string ProviderEXE;
    bool IsSelfProvider;
  };
  // LOCAL beats both remote switches. REMOTE keeps the configured server, SELFREMOTE uses this
  // computer, and REMOTE wins when both are given in either order. A switch with a value, or
  // without a prefix, is ignored. With Local off, the default provider follows ProviderType: 0
  // QbProv10.exe, 1 QbSvc10.exe, 2 ZK7Srv10, 3 ZK7SrvX10.
  const Case cases[] = {
      {"no switch, Local on", "ServerName=far\r\n", "", {}, true, computer, Exe(), true},
      {"no switch, Local off", "Local=0\r\nServerName=LocalHost\r\n", "", {}, false, "LocalHost",
       FDir / "QbProv10.exe", false},
      {"REMOTE to this computer", "ServerName=LocalHost\r\n", "", {"/remote"}, false, "LocalHost",
       FDir / "QbProv10.exe", false},
      {"REMOTE, provider is this program", "ServerName=127.0.0.1\r\n", "ProviderEXE=" + upperExe + "\r\n",
       {"-REMOTE"}, false, "127.0.0.1", upperExe, true},
      {"REMOTE, provider is this program elsewhere", "ServerName=far\r\n", "ProviderEXE=" + upperExe + "\r\n",
       {"-REMOTE"}, false, "far", upperExe, false},
      {"SELFREMOTE", "ServerName=far\r\n", "", {"-SelfRemote"}, false, computer, FDir / "QbProv10.exe", false},
      {"SELFREMOTE with a slash", "ServerName=far\r\n", "", {"/selfREMOTE"}, false, computer,
       FDir / "QbProv10.exe", false},
      {"LOCAL wins", "Local=0\r\nServerName=far\r\n", "", {"/REMOTE", "-SELFREMOTE", "/local"}, true, computer,
       Exe(), true},
      {"REMOTE before SELFREMOTE", "ServerName=far\r\n", "", {"/SELFREMOTE", "/REMOTE"}, false, "far",
       FDir / "QbProv10.exe", false},
      {"no switch with a value", "ServerName=far\r\n", "", {"/REMOTE=1", "REMOTE"}, true, computer, Exe(), true},
      {"service provider", "Local=0\r\n", "ProviderType=1\r\n", {}, false, computer, FDir / "QbSvc10.exe", false},
      {"provider type 2", "Local=0\r\n", "ProviderType=2\r\n", {}, false, computer, FDir / "ZK7Srv10", false},
      {"provider type 3", "Local=0\r\n", "ProviderType=3\r\n", {}, false, computer, FDir / "ZK7SrvX10", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteConfig(c.Client, c.Server);
    const TQbManagerSettings s = Read(c.Params);
    EXPECT_EQ(s.Client.Local, c.Local);
    EXPECT_EQ(s.Client.ServerName, c.ServerName);
    EXPECT_EQ(s.Server.ProviderEXE, c.ProviderEXE);
    EXPECT_EQ(s.IsSelfProvider, c.IsSelfProvider);
  }
}

TEST_F(ObjectManagerTest, RegistryValueOfAnotherTypeStopsTheStart) {
  TRegistry reg;
  reg.SetRootKey(HKEY_CURRENT_USER);
  ASSERT_TRUE(reg.OpenKey(std::string(kRepositoryKey) + "\\Server", true));
  // Numbers and flags stored as DWORD read as their numbers.
  reg.WriteInteger("Port", 9000);
  reg.WriteInteger("CheckSingleInstance", 0);
  const TQbManagerSettings read = Read({});
  EXPECT_EQ(read.Server.Port, 9000);
  EXPECT_FALSE(read.Server.CheckSingleInstance);
  // Any other type stops the start, naming the value and the file.
  const uint8_t bytes[] = {1, 2};
  // Binary data replaces the DWORD under the same name, so the next read meets a type it does not
  // take.
  reg.WriteBinaryData("Port", bytes, sizeof bytes);
  const std::string text = testutil::ExceptionText<ERegistryException>([&] { Read({}); });
  EXPECT_NE(text.find("Server\\Port in " + RegistryRootFile(HKEY_CURRENT_USER)), std::string::npos) << text;
  // The same value makes initialization throw, leaving no class cache and empty settings behind.
  uObjects_Finalization();
  QbSetManagerExeNameForTesting(Exe());
  EXPECT_THROW(uObjects_Initialization(), ERegistryException);
  EXPECT_EQ(QbClassCache(), nullptr);
  EXPECT_EQ(QbManagerSettings().Client.ServerName, "");
}

TEST_F(ObjectManagerTest, LocalComputerNames) {
  const std::string computer = QbGetComputerName();
  std::string lower = computer;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  struct Case {
    std::string Name;
    bool Local;
  };
  std::vector<Case> cases = {
      {computer, true},     {lower, true},           {"localhost", true},     {"LOCALHOST", true},
      {"127.0.0.1", true},  {"127.0.0.01", false},   {"10.255.255.254", false},
      {"999.0.0.1", false}, {computer + "x", false}, {"", false},
  };
  // A system that resolves its own name knows its address as local too; a
  // bare container without a hosts file resolves none.
  if (const std::string address = ResolveHost(computer); !address.empty()) cases.push_back({address, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(QbIsLocalComputerName(c.Name), c.Local);
  }
}

TEST_F(ObjectManagerTest, ServiceNameCarriesTheSuffix) {
  WriteConfig("", "ServiceNameSuffix=_2\r\n");
  Restart(Exe());
  // The suffix is appended straight onto the fixed service name, with no separator added.
  EXPECT_EQ(QbProviderNTServiceName(), "ZEDAK7AppServer_2");
  // DefaultString replaces only empty text; a single space is kept as it is.
  EXPECT_EQ(DefaultString("", "b"), "b");
  EXPECT_EQ(DefaultString(" ", "b"), " ");
}

// ---- Start and end ------------------------------------------------------------

TEST_F(ObjectManagerTest, StartMakesTheProcessWideObjectsAndRegistersTheProxies) {
  Restart(Exe());
  ASSERT_NE(QbClassCache(), nullptr);
  TQbCollection* cache = QbClassCache()->Lock();
  EXPECT_EQ(cache->ClassType(), &TQbClassCache::ClassRec);
  QbClassCache()->Unlock();
  ASSERT_NE(QbLibraryCollection(), nullptr);
  ASSERT_NE(QbOpenObjectList(), nullptr);
  ASSERT_NE(QbInterfaceBoard(), nullptr);
  EXPECT_EQ(QbInterfaceBoard()->Count(), 0);
  ASSERT_NE(QbStorageBuffer(), nullptr);
  EXPECT_EQ(QbStorageBuffer()->Count(), 0);

  TInterfaceProxyRepository* proxies = QbInterfaceProxyRepository();
  ASSERT_NE(proxies, nullptr);
  // The table's order is fixed: the first and last entries are checked by index, and lookups map
  // interface identifiers to proxy class identifiers.
  ASSERT_EQ(proxies->Entries().size(), 8u);
  EXPECT_EQ(GUIDToString(proxies->Entries()[0].InterfaceID), "{00000000-0000-0000-C000-000000000046}");
  EXPECT_EQ(GUIDToString(proxies->GetProxyCLSID(IID_IUnknown)), "{8058C821-39BA-11D5-A0BB-001060902721}");
  EXPECT_EQ(GUIDToString(proxies->GetProxyCLSID(IID_IQbComStorage)), "{8058C827-39BA-11D5-A0BB-001060902721}");
  EXPECT_EQ(GUIDToString(proxies->Entries()[7].ProxyClassID), "{DE89C665-3A55-11D5-A0BB-001060902721}");

  // QbFinalizeApp already drops the storage buffer before the manager itself ends.
  QbFinalizeApp();
  EXPECT_EQ(QbStorageBuffer(), nullptr);
  uObjects_Finalization();
  EXPECT_EQ(QbClassCache(), nullptr);
  EXPECT_EQ(QbOpenObjectList(), nullptr);
  // A second finalization is allowed and finds nothing left to free.
  uObjects_Finalization();
}

TEST_F(ObjectManagerTest, StayOpenMessageTakesThePluralTheCountNeeds) {
  // The noun form follows the count: the singular for 1, one plural for 2 to 4, and another for 0
  // and from 5 up, 22 included. The full 32-bit range prints unsigned.
  const std::pair<uint32_t, const char*> cases[] = {
      {1, "dosud otevřen 1 objekt"},    {2, "dosud otevřeny 2 objekty"},
      {4, "dosud otevřeny 4 objekty"},  {5, "dosud otevřeno 5 objektů"},
      {0, "dosud otevřeno 0 objektů"},  {22, "dosud otevřeno 22 objektů"},
      {0xFFFFFFFFu, "dosud otevřeno 4294967295 objektů"},
  };
  for (const auto& [count, text] : cases) {
    SCOPED_TRACE(count);
    EXPECT_EQ(QbStayOpenMessage(count), text);
  }
}

TEST_F(ObjectManagerTest, EndReportsTheClassesWithObjectsLeftOpen) {
  uObjects_Finalization();
  QbEndDebugChannel();
  // The config turns on the General section for every application, so the debug log App.dbg is
  // written in the scratch folder.
  testutil::WriteFile(FDir / "QUORB.CFG", "[DebuggerLog]\r\nEnabled=1\r\nApplications=*\r\nSections=General\r\n");
  QbSetDebugExeNameForTesting(Exe());
  QbStartDebugChannel();
  QbSetManagerExeNameForTesting(Exe());
  uObjects_Initialization();
  // Each class is entered with a live-object count. At the end, classes with a nonzero count are
  // logged as errors in the order they were added, and TBeta at zero is left out.
  QbOpenObjectList()->AddObject("TAlpha", QbObjectCountSlot(3));
  QbOpenObjectList()->AddObject("TBeta", QbObjectCountSlot(0));
  QbOpenObjectList()->AddObject("TGamma", QbObjectCountSlot(1));
  uObjects_Finalization();
  // Ending the channel flushes the log before it is read. The channel is then started again
  // without the test name, for later tests.
  QbEndDebugChannel();
  QbSetDebugExeNameForTesting("");
  QbStartDebugChannel();

  const std::string log = testutil::ReadFile(FDir / "App.dbg");
  const std::size_t alpha = log.find(" Err: Třída TAlpha: dosud otevřeny 3 objekty\r\n");
  const std::size_t gamma = log.find(" Err: Třída TGamma: dosud otevřen 1 objekt\r\n");
  EXPECT_NE(alpha, std::string::npos) << log;
  EXPECT_NE(gamma, std::string::npos) << log;
  EXPECT_LT(alpha, gamma);
  EXPECT_EQ(log.find("TBeta"), std::string::npos);
}

// ---- Creation ------------------------------------------------------------------

TEST_F(ObjectManagerTest, StorageClassComesFromItsLibraryOnceLoaded) {
  UseStorageLibrary(ClassLib());
  ComPtr<ITestGreeting> greeting;
  QbNewObject(greeting, CLSID_QbComStorage);
  ASSERT_TRUE(greeting);
  std::string text;
  ASSERT_EQ(greeting->Greet(&text), S_OK);
  EXPECT_EQ(text, TestGreetingText);
  EXPECT_TRUE(IsLoaded(ClassLibFile()));

  ComPtr<ITestGreeting> second;
  QbNewObject(second, CLSID_QbComStorage);
  // Each QbNewObject gives a new object, but the library stays a single entry keyed by the name
  // from the settings.
  EXPECT_NE(second.get(), greeting.get());
  EXPECT_EQ(LibraryCount(), 1);
  TQbCollection* libraries = QbLibraryCollection()->Lock();
  EXPECT_EQ(libraries->GetBucket(0)->GetKey(), ClassLib());
  QbLibraryCollection()->Unlock();

  // CreateBucket returns the existing bucket for a known class, and the lock class maps to the
  // same storage library.
  TQbClassBucket* bucket = TQbClassBucket::CreateBucket(CLSID_QbComStorage);
  EXPECT_EQ(bucket->GetKey(), "KF0AUVZO3ZCL33ERQMSMWJG03G");
  EXPECT_TRUE(bucket->Internal);
  EXPECT_TRUE(bucket->Remote);
  EXPECT_EQ(bucket->Library, ClassLib());
  EXPECT_EQ(TQbClassBucket::CreateBucket(CLSID_QbComStorage), bucket);
  EXPECT_EQ(TQbClassBucket::CreateBucket(CLSID_QbComLocks)->Library, ClassLib());
}

TEST_F(ObjectManagerTest, ThreadsCreatingAtOnceShareOneClassAndOneLibrary) {
  UseStorageLibrary(ClassLib());
  std::vector<std::thread> threads;
  std::vector<HRESULT> results(8, E_FAIL);
  // Eight threads each create up to 20 objects and stop at their first failure. All must succeed
  // and still leave one library and one cached class.
  for (std::size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&, t] {
      // Because i == 0 forces the first attempt, the initial E_FAIL in results does not stop the
      // loop before it starts.
      for (int i = 0; i < 20 && (i == 0 || results[t] == S_OK); ++i) {
        ComPtr<ITestGreeting> greeting;
        results[t] = QbCreateInstance(CLSID_QbComStorage, IID_ITestGreeting, greeting.ReleaseAndGetVoidAddress());
      }
    });
  for (std::thread& thread : threads) thread.join();
  for (HRESULT hr : results) EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(LibraryCount(), 1);
  TQbCollection* cache = QbClassCache()->Lock();
  EXPECT_EQ(cache->GetCount(), 1);
  QbClassCache()->Unlock();
}

TEST_F(ObjectManagerTest, UnusedLibrariesGoWhenTheyCanUnload) {
  UseStorageLibrary(ClassLib());
  ComPtr<ITestGreeting> greeting;
  QbNewObject(greeting, CLSID_QbComStorage);
  // A live object keeps its library loaded; only after it is released does QbFreeUnusedLibraries
  // unload it.
  QbFreeUnusedLibraries();
  EXPECT_EQ(LibraryCount(), 1);
  EXPECT_TRUE(IsLoaded(ClassLibFile()));

  greeting.reset();
  QbFreeUnusedLibraries();
  EXPECT_EQ(LibraryCount(), 0);
  EXPECT_FALSE(IsLoaded(ClassLibFile()));

  // Created again, it is loaded again.
  QbNewObject(greeting, CLSID_QbComStorage);
  EXPECT_EQ(LibraryCount(), 1);
  greeting.reset();
}

TEST_F(ObjectManagerTest, LibraryWithoutExportsStaysUntilAllLibrariesGo) {
  UseStorageLibrary(BareLib());
  // Non-null at the start, to show that the failed call clears it.
  void* obj = reinterpret_cast<void*>(1);
  EXPECT_EQ(QbCreateInstance(CLSID_QbComStorage, IID_IUnknown, &obj), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(obj, nullptr);
  // A library that exports nothing cannot be asked whether it may unload, so only
  // QbFreeAllLibraries removes it.
  QbFreeUnusedLibraries();
  EXPECT_EQ(LibraryCount(), 1);
  EXPECT_TRUE(IsLoaded(BareLib()));
  QbFreeAllLibraries();
  EXPECT_EQ(LibraryCount(), 0);
  EXPECT_FALSE(IsLoaded(BareLib()));
}

TEST_F(ObjectManagerTest, EveryFailureHasItsResultAndError) {
  struct Case {
    const char* Name;
    std::string StorageDLL;
    std::string Client;
    GUID ClassID;
    GUID InterfaceID;
    TDllGetClassObject Hook;
    HRESULT Result;
    int32_t Error;  // the QbError raised; 0: QbOleError carrying Result
  };
  const Case cases[] = {
      {"served by the program itself, no hook", Exe(), "", CLSID_QbComStorage, IID_ITestGreeting, nullptr,
       CO_E_NOTINITIALIZED, 0},
      {"a hook that raises", Exe(), "", CLSID_QbComStorage, IID_ITestGreeting, RaisingClassObject, E_UNEXPECTED, 0},
      {"library missing", FDir / "none.dll", "", CLSID_QbComStorage, IID_ITestGreeting, nullptr, CO_E_DLLNOTFOUND,
       QbErrClassLibraryLoad},
      {"class the library does not serve", ClassLib(), "", CLSID_QbComLocks, IID_ITestGreeting, nullptr,
       CLASS_E_CLASSNOTAVAILABLE, 0},
      {"library without DllGetClassObject", BareLib(), "", CLSID_QbComStorage, IID_ITestGreeting, nullptr,
       CLASS_E_CLASSNOTAVAILABLE, 0},
      {"interface the object lacks", ClassLib(), "", CLSID_QbComStorage, IID_IQbComLocks, nullptr, E_NOINTERFACE,
       QbErrNoInterface},
      // The lookup's own error: this library's storage class gives no storage.
      {"class looked up in a storage that is none", ClassLib(), "", kUnregisteredClass, IID_IUnknown, nullptr,
       REGDB_E_CLASSNOTREG, QbErrNoInterface},
      {"remote class, provider elsewhere", ClassLib(), "Local=0\r\nServerName=LocalHost\r\n", CLSID_QbComStorage,
       IID_ITestGreeting, nullptr, REGDB_E_READREGDB, QbErrProviderUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    UseStorageLibrary(c.StorageDLL, c.Client);
    QbSetInProcessClassObjectHook(c.Hook);
    // Non-null at the start, to show that every failing call writes null.
    void* obj = reinterpret_cast<void*>(1);
    EXPECT_EQ(QbCreateInstance(c.ClassID, c.InterfaceID, &obj), c.Result);
    EXPECT_EQ(obj, nullptr);
    obj = nullptr;
    // QbNewObject raises where QbCreateInstance returns. A QbOleError carries the HRESULT in its
    // message as eight hex digits, for example (OLE=$80004005) for E_FAIL; other QbError kinds
    // carry their own code.
    try {
      QbNewObject(&obj, c.ClassID, c.InterfaceID);
      ADD_FAILURE() << "no error";
    } catch (const QbOleError& e) {
      EXPECT_EQ(c.Error, 0);
      EXPECT_EQ(e.ErrorCode(), QbErrOleCall);
      EXPECT_EQ(e.OleCode(), c.Result);
      EXPECT_NE(e.Message().find("(OLE=$" + IntToHex(static_cast<uint32_t>(c.Result), 8) + ")"), std::string::npos);
    } catch (const QbError& e) {
      EXPECT_EQ(e.ErrorCode(), c.Error);
      if (c.Error == QbErrClassNotRegistered || c.Error == QbErrClassLibraryLoad) {
        EXPECT_NE(e.Message().find(QbPackGUID(c.ClassID)), std::string::npos) << e.Message();
      }
      // The library that did not load, and why.
      if (c.Error == QbErrClassLibraryLoad) {
        EXPECT_NE(e.Message().find(FDir / "none.dll: "), std::string::npos) << e.Message();
      }
    }
    QbSetInProcessClassObjectHook(nullptr);
  }
}

TEST_F(ObjectManagerTest, LibraryThatCannotLoadLeavesItsReasonInTheTrace) {
  UseStorageLibrary(FDir / "none.dll");
  TStringList* trace = QbError::GetTraceList();
  const int before = trace->Count();
  void* obj = nullptr;
  // A failed load inside QbCreateInstance raises nothing, but adds exactly one trace line: its
  // code in parentheses, then the message naming the library.
  EXPECT_EQ(QbCreateInstance(CLSID_QbComStorage, IID_IUnknown, &obj), CO_E_DLLNOTFOUND);
  ASSERT_EQ(trace->Count(), before + 1);
  EXPECT_EQ(trace->Strings(before).rfind("(1701) Nelze načíst knihovnu tříd " + FDir / "none.dll" + ".", 0), 0u)
      << trace->Strings(before);
}

TEST_F(ObjectManagerTest, ProgramServesItsOwnClassesThroughTheHook) {
  UseStorageLibrary(Exe());
  // StorageDLL names the program itself, so the manager asks the hook and loads no library.
  // Setting a hook returns the previous one, none at first.
  EXPECT_EQ(QbSetInProcessClassObjectHook(LocalClassObject), nullptr);
  ComPtr<ITestGreeting> greeting;
  QbNewObject(greeting, CLSID_QbComStorage);
  std::string text;
  ASSERT_EQ(greeting->Greet(&text), S_OK);
  EXPECT_EQ(text, "from the program");
  EXPECT_EQ(LibraryCount(), 0);
  EXPECT_EQ(QbSetInProcessClassObjectHook(nullptr), LocalClassObject);
}

TEST_F(ObjectManagerTest, NullClassIdentifierAndStoppedManager) {
  void* obj = nullptr;
  // GUID_NULL is refused by QbNewObject with its own error, and by QbCreateInstance as not
  // registered.
  EXPECT_EQ(testutil::QbErrorCode([&] { QbNewObject(&obj, GUID_NULL, IID_IUnknown); }), QbErrNullClassId);
  EXPECT_EQ(QbCreateInstance(GUID_NULL, IID_IUnknown, &obj), REGDB_E_CLASSNOTREG);
  uObjects_Finalization();
  // After finalization, creation reports CO_E_NOTINITIALIZED, and both free calls still return
  // normally.
  EXPECT_EQ(QbCreateInstance(CLSID_QbComStorage, IID_IUnknown, &obj), CO_E_NOTINITIALIZED);
  QbFreeUnusedLibraries();
  QbFreeAllLibraries();
}

TEST_F(ObjectManagerTest, OleCheckRaisesForEveryCodeButZero) {
  EXPECT_NO_THROW(QbOleCheck(S_OK));
  // Any nonzero HRESULT raises, S_FALSE included even though it is a success code. The error has
  // code 0 and level 2.
  for (HRESULT hr : {S_FALSE, E_FAIL}) {
    try {
      QbOleCheck(hr);
      ADD_FAILURE() << hr;
    } catch (const QbOleError& e) {
      EXPECT_EQ(e.ErrorCode(), 0);
      EXPECT_EQ(e.Level(), 2);
      EXPECT_EQ(e.OleCode(), hr);
    }
  }
}

// ---- The single-instance guard --------------------------------------------------

TEST_F(ObjectManagerTest, GuardIsNamedAfterTheLast260CharactersOfTheStoragePath) {
  std::string storage = FDir.Path();
  while (storage.size() < 300) storage += "/folder";
  ASSERT_GT(storage.size(), 260u);
  UseStorageLibrary(ClassLib(), "", "StorageFile=" + storage + "\r\n");
  ComPtr<ITestGreeting> greeting;
  QbNewObject(greeting, CLSID_QbComStorage);
  // The mutex name is the path's tail of the given length with every / turned into _.
  auto guardName = [&](std::size_t length) {
    std::string name = storage.substr(storage.size() - length);
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
  };
  // The 260-character tail is held, while the 261-character one stays free.
  EXPECT_FALSE(TakenByAnotherThread(guardName(260)));
  EXPECT_TRUE(TakenByAnotherThread(guardName(261)));
  // The manager's end frees the guard (and unloads the library).
  greeting.reset();
  uObjects_Finalization();
  EXPECT_TRUE(TakenByAnotherThread(guardName(260)));
}

TEST_F(ObjectManagerTest, GuardIsArmedOnlyForItsOwnLocalStorage) {
  struct Case {
    const char* Name;
    std::string Client;
    std::string Server;
    GUID ClassID;
    bool Held;
  };
  // The guard is taken only for this provider's own storage class with the check on. A relative
  // StorageFile still resolves to the scratch folder's Storage.
  const Case cases[] = {
      {"storage of this provider", "", "", CLSID_QbComStorage, true},
      {"relative storage name", "", "StorageFile=Storage\r\n", CLSID_QbComStorage, true},
      {"check switched off", "", "CheckSingleInstance=0\r\n", CLSID_QbComStorage, false},
      {"another provider", "Local=0\r\nServerName=LocalHost\r\n", "", CLSID_QbComStorage, false},
      {"the lock class", "", "", CLSID_QbComLocks, false},
  };
  const std::string name = QbSearchReplace(FDir / "Storage", "/", "_", qsrReplaceAll);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    UseStorageLibrary(ClassLib(), c.Client, c.Server);
    void* obj = nullptr;
    // The result is ignored here: only whether the guard ended up held matters.
    QbCreateInstance(c.ClassID, IID_IUnknown, &obj);
    if (obj) static_cast<IUnknown*>(obj)->Release();
    EXPECT_EQ(TakenByAnotherThread(name), !c.Held);
  }
}

// Opens the storage of App.exe in the folder args[0]; args[1] "window" runs
// as a windowed program. Holding the storage, it writes args[2] and waits
// for args[3] to appear.
QUORB_TEST_CHILD(OpenStorage) {
  // The program kind decides how a refused start is reported. The manager is restarted so the
  // child reads App.exe's settings in the given folder.
  QbSetProgramKind(args[1] == "window" ? TQbProgramKind::Windowed : TQbProgramKind::CommandLineTool);
  uObjects_Finalization();
  QbSetManagerExeNameForTesting(args[0] + "/App.exe");
  uObjects_Initialization();
  ComPtr<ITestGreeting> greeting;
  QbNewObject(greeting, CLSID_QbComStorage);
  testutil::WriteFile(args[2], "open");
  // Exit code 3 if the release file does not appear within 30 seconds.
  return AwaitFile(args[3]) ? 0 : 3;
}

TEST_F(ObjectManagerTest, SecondProcessOnTheSameStorageIsRefused) {
  WriteConfig("", "StorageDLL=" + ClassLib() + "\r\nStorageFile=Storage\r\n");
  const std::string release = FDir / "release";
  // The holder keeps the storage open until the release file exists.
  const int holder = testutil::StartChild("OpenStorage", {FDir.Path(), "tool", FDir / "holder-open", release});
  ASSERT_TRUE(AwaitFile(FDir / "holder-open"));

  // A windowed program shows the box; a tool, without a button to press, a
  // line that names the store.
  const std::string box =
      "Opakované spuštění: Pokus o opakované spuštění stejné jednouživatelské\r\nverze systému ZEDA K7.\r\n\r\n"
      "Po stisku tlačítka bude aplikace ukončena.\n";
  const std::string line = "Opakované spuštění: Pokus o opakované spuštění stejné jednouživatelské verze systému "
                           "ZEDA K7: úložiště " + FDir / "Storage" + " už používá jiný program. Program končí.\n";
  struct Case {
    const char* Kind;
    int Code;
    const std::string& Says;
  };
  for (const Case c : {Case{"tool", 1, line}, Case{"window", 0, box}}) {
    SCOPED_TRACE(c.Kind);
    const std::string opened = FDir / (std::string(c.Kind) + "-open");
    const std::string err = FDir / (std::string(c.Kind) + "-err");
    // A refused tool exits with 1 and a line naming the storage; a refused windowed program exits
    // with 0 and the box text. Neither reaches writing its opened marker.
    EXPECT_EQ(testutil::RunProgram({testutil::SelfPath(), "--child=OpenStorage", FDir.Path(), c.Kind, opened, release},
                                   "", FDir / "out", err),
              c.Code);
    EXPECT_EQ(testutil::ReadFile(err), c.Says);
    EXPECT_FALSE(testutil::Exists(opened));
  }

  // Creating the release file lets the holder return 0 and end, freeing the guard.
  testutil::WriteFile(release, "");
  EXPECT_EQ(testutil::WaitChild(holder), 0);
  // Once the holder has ended, the storage can be opened again.
  EXPECT_EQ(testutil::RunChild("OpenStorage", {FDir.Path(), "tool", FDir / "again-open", release}), 0);
}

TEST_F(ObjectManagerTest, GuardThatCannotBeMadeAbortsNamingItsFolder) {
  // A mutex folder that others could use is refused.
  const std::string open = FDir / "runtime";
  // Writing a file inside creates the quorb-mutex folder, which is then opened up to everyone.
  testutil::WriteFile(open + "/quorb-mutex/x", "");
  ASSERT_EQ(chmod((open + "/quorb-mutex").c_str(), 0777), 0);
  testutil::ScopedEnv runtime("XDG_RUNTIME_DIR", open);
  UseStorageLibrary(ClassLib());
  void* obj = nullptr;
  // The guard cannot be made, so QbCreateInstance returns CO_E_APPSINGLEUSE, and QbNewObject
  // aborts with a message naming the folder.
  EXPECT_EQ(QbCreateInstance(CLSID_QbComStorage, IID_ITestGreeting, &obj), CO_E_APPSINGLEUSE);
  const std::string text = testutil::ExceptionText<EAbort>([&] { QbNewObject(&obj, CLSID_QbComStorage, IID_ITestGreeting); });
  EXPECT_NE(text.find(open + "/quorb-mutex cannot be used: "), std::string::npos) << text;
}

}  // namespace
