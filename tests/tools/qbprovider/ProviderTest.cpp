// The provider and the remote client together: a client started with
// SELFREMOTE starts qbprovider itself and works with its repository.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "CmdLine.h"
#include "DOCall.h"
#include "DOClient.h"
#include "DOProtocol.h"
#include "Messages.h"
#include "QbErrors.h"
#include "Registry.h"
#include "Socket.h"
#include "SuperStream.h"
#include "TestUtil.h"
#include "iQuorbBase.h"
#include "uObjects.h"

namespace {

const std::string kServerKey = "\\Software\\Kelvara a.s.\\Repository\\Server";

void NewStorage() {
  ComPtr<IQbComStorage> storage;
  QbNewObject(storage, CLSID_QbComStorage);
}


std::vector<std::string> Params() {
  std::vector<std::string> params;
  for (int i = 1; i <= ParamCount(); ++i) params.push_back(ParamStr(i));
  return params;
}

// A client of its own connection, without the proxies: it logs on and holds
// a lock object of the provider, so that whether the provider still keeps
// that object shows in whether another client gets the lock.
class TLockClient {
public:
  explicit TLockClient(int32_t port) {
    FSocket = testutil::LoggedOnClient(port);
    FLocks = QbRemoteCreateObject(*FSocket, CLSID_QbComLocks, IID_IQbComLocks);
  }
  bool Lock(const std::string& name) {
    const TQbCallReply reply = QbRemoteCall(*FSocket, FLocks, QbDOLocks::Lock.Number, {Variant(name)});
    return reply.Result == S_OK && reply.Values.size() == 1 && reply.Values[0].AsBoolean();
  }
  bool Unlock(const std::string& name) {
    return QbRemoteCall(*FSocket, FLocks, QbDOLocks::Unlock.Number, {Variant(name)}).Result == S_OK;
  }
  // Ends the connection without releasing anything.
  void Disconnect() { FSocket.reset(); }

private:
  std::unique_ptr<TDCOMClientSocket> FSocket;
  int32_t FLocks = 0;
};

// Asks for the lock until it is granted, for at most ten seconds.
bool LockWithin10s(TLockClient& client, const std::string& name) {
  for (int i = 0; i < 100; ++i) {
    if (client.Lock(name)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The client is App.exe in a scratch folder started with SELFREMOTE; the
// provider reads the scratch registry and serves a scratch storage.
class ProviderTest : public ::testing::Test {
protected:
  void SetUp() override {
    FParams = Params();
    FEnv.emplace(testutil::ScopedEnv::Values{{"QUORB_REGISTRY_DIR", FDir / "registry"},
                                             {"QUORB_STORAGE", FDir / "storage.db"},
                                             {"HOME", FDir / "home"}});
    FPort = testutil::FreePort();
  }
  void TearDown() override {
    StopProvider();
    SetParams(FParams);
    Restart("");
    FEnv.reset();
  }
  static void Restart(const std::string& exe) {
    uObjects_Finalization();
    DOClient_Finalization();
    DOClient_Initialization();
    QbSetManagerExeNameForTesting(exe);
    uObjects_Initialization();
  }
  void ProviderSetting(const std::string& name, const std::string& value) {
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey(kServerKey, true));
    reg.WriteString(name, value);
  }
  void StartClient() {
    testutil::WriteFile(FDir / "QUORB.CFG", "[Client]\r\nProxyDLL=" + testutil::BinPath("QbProxy10.dll") +
                                                "\r\n[Server]\r\nPort=" + std::to_string(FPort) +
                                                "\r\nProviderEXE=" + testutil::BinPath("qbprovider") + "\r\n");
    ProviderSetting("Port", std::to_string(FPort));
    SetParams({"-SELFREMOTE"});
    Restart(FDir / "App.exe");
  }
  static void StopProvider() {
    for (int i = 0; i < 100; ++i) {
      const HWND window = FindWindow(QbProviderWindowClass);
      if (window == 0) return;
      ::kill(static_cast<pid_t>(window >> 32), SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // A provider started by the test itself, found by its window.
  void StartProvider(const std::vector<std::string>& args) {
    std::vector<std::string> argv{testutil::BinPath("qbprovider")};
    argv.insert(argv.end(), args.begin(), args.end());
    FProviderPid = testutil::StartProgram(argv, "", FDir / "provider.log");
    for (int i = 0; i < 100 && FindWindow(QbProviderWindowClass) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_NE(FindWindow(QbProviderWindowClass), 0u) << testutil::ReadFile(FDir / "provider.log");
  }

  testutil::ScratchDir FDir;
  std::optional<testutil::ScopedEnv> FEnv;
  std::vector<std::string> FParams;
  int32_t FPort = 0;
  int FProviderPid = 0;
};

TEST_F(ProviderTest, SelfRemoteClientStartsTheProviderAndUsesItsRepository) {
  StartClient();
  ASSERT_FALSE(IsSelfProvider());
  ASSERT_EQ(FindWindow(QbProviderWindowClass), 0u);

  ComPtr<IQbComStorage> storage;
  QbNewObject(storage, CLSID_QbComStorage);
  ASSERT_TRUE(storage);
  EXPECT_NE(FindWindow(QbProviderWindowClass), 0u);
  ASSERT_EQ(storage->OpenStorage("", false, "computer", "user"), S_OK);
  Variant values = Variant::ArrayCreate(0, 1, varVariant);
  values.Put(0, Variant("hello"));
  values.Put(1, Variant(42));
  bool ok = false;
  ASSERT_EQ(storage->WriteValuesEx("Remote\\Test", true, false, "A;B", values, &ok), S_OK);
  EXPECT_TRUE(ok);
  Variant read;
  ASSERT_EQ(storage->ReadValuesEx("Remote\\Test", false, false, "A;B", &read, &ok), S_OK);
  ASSERT_TRUE(ok);
  EXPECT_EQ(read.Get(0).AsString(), "hello");
  EXPECT_EQ(read.Get(1).AsInteger(), 42);
  Variant names;
  ASSERT_EQ(storage->GetKeyNames("Remote", &names), S_OK);
  ASSERT_EQ(names.ElementCount(), 1);
  EXPECT_EQ(names.Get(names.LowBound(1)).AsString(), "Test");

  // A second object of the provider travels on the same connection.
  ComPtr<IQbComLocks> locks;
  QbNewObject(locks, CLSID_QbComLocks);
  bool granted = false;
  ASSERT_EQ(locks->Lock("first", &granted), S_OK);
  EXPECT_TRUE(granted);
  EXPECT_EQ(QbDCOMClientManager()->SocketCount(), 1u);
}

TEST_F(ProviderTest, ProviderOfAnotherVersionIsRefused) {
  ProviderSetting("Port", std::to_string(FPort));
  StartProvider({"--require-version", "0.0.0"});
  StartClient();
  EXPECT_EQ(testutil::QbErrorCode(NewStorage), QbErrProviderVersion);
}

TEST_F(ProviderTest, ClientNotListedIsRefusedWithItsAddressLogged) {
  ProviderSetting("Port", std::to_string(FPort));
  ProviderSetting("AllowedClients", "192.0.2.7");
  StartProvider({});
  StartClient();
  EXPECT_EQ(testutil::QbErrorCode(NewStorage), QbErrProviderUnavailable);
  StopProvider();
  int status = 0;
  ::waitpid(FProviderPid, &status, 0);
  EXPECT_NE(testutil::ReadFile(FDir / "provider.log").find("refused 127.0.0.1"), std::string::npos);
}

TEST_F(ProviderTest, QbrepoWorksThroughTheProviderAsItDoesLocally) {
  // qbrepo takes its settings from the registry: only the port differs from
  // the defaults, which name qbprovider and QbProxy10 beside it.
  ProviderSetting("Port", std::to_string(FPort));
  const std::string key = "Remote\\Cases";
  const auto qbrepo = [&](std::vector<std::string> args) {
    const testutil::TToolResult r = testutil::RunTool("qbrepo", args, FDir.Path());
    EXPECT_EQ(r.Code, 0) << r.Err;
    return r.Out;
  };
  qbrepo({"-SELFREMOTE", "set", "0", key, "Name", "Quorb"});
  qbrepo({"-SELFREMOTE", "set", "--type", "int", "--", "0", key, "Count", "-5"});
  qbrepo({"-SELFREMOTE", "set", "--type", "bytes", "0", key, "Data", "00FF10"});
  ASSERT_NE(FindWindow(QbProviderWindowClass), 0u) << "the first call started no provider";
  const std::string remoteList = qbrepo({"-SELFREMOTE", "list", "--json", "0", key});
  const std::string remoteExport = qbrepo({"-SELFREMOTE", "export", "0", "Remote"});
  EXPECT_EQ(qbrepo({"-SELFREMOTE", "get", "0", key, "Count"}), "int -5\n");

  // The provider holds the storage alone while it runs.
  StopProvider();
  EXPECT_EQ(qbrepo({"list", "--json", "0", key}), remoteList);
  EXPECT_EQ(qbrepo({"export", "0", "Remote"}), remoteExport);
  EXPECT_NE(remoteExport.find("Quorb"), std::string::npos) << remoteExport;
}

// A client that goes away (its connection ends, or it stays silent past
// ClientInactivityTime) loses its objects: the lock its lock object held is
// granted to another client.
TEST_F(ProviderTest, ObjectsOfAClientThatGoesAreReleased) {
  for (const bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "silent client" : "disconnected client");
    ProviderSetting("Port", std::to_string(FPort));
    ProviderSetting("ClientInactivityTime", idle ? "1" : "360");
    // The second client is refused at once instead of waiting for the lock.
    ProviderSetting("LockTimeout", "0");
    StartProvider({});
    TLockClient first(FPort);
    TLockClient second(FPort);
    ASSERT_TRUE(first.Lock("held"));
    ASSERT_FALSE(second.Lock("held"));
    if (!idle) first.Disconnect();
    EXPECT_TRUE(LockWithin10s(second, "held")) << testutil::ReadFile(FDir / "provider.log");
    StopProvider();
    int status = 0;
    ::waitpid(FProviderPid, &status, 0);
  }
}

// The provider drops a connection's logon and objects when the connection
// ends: killed, or silent past ClientInactivityTime. The next creation of the
// same process logs on anew (SELFREMOTE starts a killed provider again),
// while the objects of the ended session say so instead of reaching ids that
// the new session may give to someone else.
TEST_F(ProviderTest, AProcessKeepsWorkingAfterItsProviderSessionEnded) {
  for (const bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "session dropped for inactivity" : "provider killed");
    ProviderSetting("ClientInactivityTime", idle ? "1" : "360");
    StartClient();
    Variant values = Variant::ArrayCreate(0, 0, varVariant);
    values.Put(0, Variant(idle ? "idle" : "killed"));
    bool ok = false;
    {
      ComPtr<IQbComStorage> old;
      QbNewObject(old, CLSID_QbComStorage);
      ASSERT_EQ(old->OpenStorage("", false, "computer", "user"), S_OK);
      ASSERT_EQ(old->WriteValuesEx("Remote\\Session", true, false, "A", values, &ok), S_OK);
      if (idle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      } else {
        const HWND window = FindWindow(QbProviderWindowClass);
        ASSERT_NE(window, 0u);
        ::kill(static_cast<pid_t>(window >> 32), SIGKILL);
        for (int i = 0; i < 100 && FindWindow(QbProviderWindowClass) != 0; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      Variant read;
      EXPECT_EQ(old->ReadValuesEx("Remote\\Session", false, false, "A", &read, &ok), DO_E_DISCONNECTED);
      std::string text;
      ASSERT_EQ(old->GetLastErrorText(&text), S_OK);
      EXPECT_NE(text.find("provider session of this remote object ended"), std::string::npos) << text;
    }
    ComPtr<IQbComStorage> fresh;
    QbNewObject(fresh, CLSID_QbComStorage);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->OpenStorage("", false, "computer", "user"), S_OK);
    Variant read;
    ASSERT_EQ(fresh->ReadValuesEx("Remote\\Session", false, false, "A", &read, &ok), S_OK);
    ASSERT_TRUE(ok);
    EXPECT_EQ(read.Get(0).AsString(), idle ? "idle" : "killed");
    fresh = nullptr;
    StopProvider();
  }
}

// A provider serving two storages keeps the store's locks while other
// programs open, back up and close the file beside it: what it acknowledged
// is stored, also when it is killed before it could copy its log into the
// file.
TEST_F(ProviderTest, WritesAcknowledgedBesideABackupOutliveAKilledProvider) {
  StartClient();
  const auto write = [](IQbComStorage& storage, const std::string& name) {
    Variant values = Variant::ArrayCreate(0, 0, varVariant);
    values.Put(0, Variant(name));
    bool ok = false;
    return storage.WriteValuesEx("Acked", true, false, name, values, &ok) == S_OK && ok;
  };
  ComPtr<IQbComStorage> first, second;
  QbNewObject(first, CLSID_QbComStorage);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->OpenStorage("", false, "computer", "user"), S_OK);
  ASSERT_TRUE(write(*first, "V1"));
  QbNewObject(second, CLSID_QbComStorage);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->OpenStorage("", false, "computer", "user"), S_OK);
  ASSERT_EQ(testutil::RunProgram({"/usr/bin/sqlite3", "-cmd", ".timeout 10000", FDir / "storage.db",
                                  ".backup '" + FDir / "backup.db" + "'"}),
            0);
  ASSERT_TRUE(write(*first, "V2"));
  ASSERT_TRUE(write(*second, "V3"));
  const HWND window = FindWindow(QbProviderWindowClass);
  ASSERT_NE(window, 0u);
  ::kill(static_cast<pid_t>(window >> 32), SIGKILL);
  for (int i = 0; i < 100 && FindWindow(QbProviderWindowClass) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  first = nullptr;
  second = nullptr;

  ASSERT_EQ(testutil::RunProgram({"/usr/bin/sqlite3", FDir / "storage.db", "PRAGMA integrity_check"}, "",
                                 FDir / "check.txt"),
            0);
  EXPECT_EQ(testutil::ReadFile(FDir / "check.txt"), "ok\n");
  ComPtr<IQbComStorage> fresh;
  QbNewObject(fresh, CLSID_QbComStorage);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->OpenStorage("", false, "computer", "user"), S_OK);
  Variant names;
  ASSERT_EQ(fresh->GetValueNames("Acked", &names), S_OK);
  EXPECT_EQ(names.ElementCount(), 3);
  fresh = nullptr;
  StopProvider();
}

// A provider that dies takes its clients' locks with it, and another client
// may take them at once. The holder's objects belong to the ended session:
// its next write and its next call of the locks are refused, so nothing is
// written under a lock that someone else holds.
TEST_F(ProviderTest, AHolderWhoseProviderDiedWritesNothingUnderItsLostLock) {
  StartClient();
  ComPtr<IQbComStorage> storage;
  ComPtr<IQbComLocks> locks;
  QbNewObject(storage, CLSID_QbComStorage);
  QbNewObject(locks, CLSID_QbComLocks);
  ASSERT_TRUE(storage && locks);
  ASSERT_EQ(storage->OpenStorage("", false, "computer", "user"), S_OK);
  bool granted = false;
  ASSERT_EQ(locks->Lock("00001\\Fenced", &granted), S_OK);
  ASSERT_TRUE(granted);
  const HWND window = FindWindow(QbProviderWindowClass);
  ASSERT_NE(window, 0u);
  ::kill(static_cast<pid_t>(window >> 32), SIGKILL);
  for (int i = 0; i < 100 && FindWindow(QbProviderWindowClass) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  StartProvider({});
  TLockClient other(FPort);
  ASSERT_TRUE(other.Lock("00001\\Fenced"));

  Variant values = Variant::ArrayCreate(0, 0, varVariant);
  values.Put(0, Variant("under a lost lock"));
  bool ok = false;
  EXPECT_EQ(storage->WriteValuesEx("Fenced", true, false, "V", values, &ok), DO_E_DISCONNECTED);
  EXPECT_EQ(locks->Lock("00001\\Other", &granted), DO_E_DISCONNECTED);
  ComPtr<IQbComStorage> fresh;
  QbNewObject(fresh, CLSID_QbComStorage);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->OpenStorage("", false, "computer", "user"), S_OK);
  Variant read;
  ok = true;
  const HRESULT found = fresh->ReadValuesEx("Fenced", false, false, "V", &read, &ok);
  EXPECT_TRUE(found != S_OK || !ok) << "the write arrived";
  fresh = nullptr;
  StopProvider();
}

// Through the provider a value takes what it takes locally: up to the limit
// it is written and read back whole; a longer one is refused, by the
// provider's storage or, when its request would pass the frame limit, by the
// client before sending, with a text that names the limit. A reply that
// would pass the frame limit becomes an error reply. None of it costs the
// session: the same objects go on working.
TEST_F(ProviderTest, ValuesUpToTheLimitPassThroughTheProviderAndLongerOnesCostNoSession) {
  StartClient();
  ComPtr<IQbComStorage> storage;
  QbNewObject(storage, CLSID_QbComStorage);
  ASSERT_TRUE(storage);
  ASSERT_EQ(storage->OpenStorage("", false, "computer", "user"), S_OK);
  const auto lastError = [&] {
    std::string text;
    EXPECT_EQ(storage->GetLastErrorText(&text), S_OK);
    return text;
  };
  const auto read = [&](const std::string& names, HRESULT expected) {
    Variant values;
    bool ok = false;
    EXPECT_EQ(storage->ReadValuesEx("Remote\\Big", false, false, names, &values, &ok), expected) << lastError();
    return values;
  };
  const auto writeSmall = [&](const std::string& text) {
    Variant values = Variant::ArrayCreate(0, 0, varVariant);
    values.Put(0, Variant(text));
    bool ok = false;
    EXPECT_EQ(storage->WriteValuesEx("Remote\\Big", true, false, "After", values, &ok), S_OK) << lastError();
    EXPECT_EQ(read("After", S_OK).Get(0).AsString(), text);
  };
  const int32_t limit = QbMaxValueBytes;
  const std::string limitText = std::to_string(limit);
  std::string kept;
  for (const testutil::TValueSizeCase& c : testutil::ValueSizesAroundTheLimit()) {
    SCOPED_TRACE(c.Name);
    Variant values = Variant::ArrayCreate(0, 0, varVariant);
    values.Put(0, testutil::BytesOfStoredSize(c.Stored));
    bool ok = false;
    const HRESULT hr = storage->WriteValuesEx("Remote\\Big", true, false, "V", values, &ok);
    if (c.Stored <= limit) {
      EXPECT_EQ(hr, S_OK) << lastError();
      kept = testutil::BytesOf(values.Get(0));
    } else {
      EXPECT_EQ(hr, E_INVALIDARG);
      EXPECT_NE(lastError().find(limitText), std::string::npos) << lastError();
    }
    EXPECT_TRUE(testutil::BytesOf(read("V", S_OK).Get(0)) == kept);
    writeSmall(c.Name);
  }

  // Two values at the limit are more than one reply may carry.
  Variant second = Variant::ArrayCreate(0, 0, varVariant);
  second.Put(0, testutil::BytesOfStoredSize(limit));
  bool ok = false;
  ASSERT_EQ(storage->WriteValuesEx("Remote\\Big", true, false, "W", second, &ok), S_OK) << lastError();
  read("V;W", DO_E_REMOTEERROR);
  EXPECT_NE(lastError().find(limitText), std::string::npos) << lastError();
  writeSmall("after the reply");
}

// Clients that want one key take turns: the lock service waits for the
// holder (LockTimeout) instead of refusing the others.
TEST_F(ProviderTest, RemoteClientsWantingOneLockTakeTurns) {
  ProviderSetting("Port", std::to_string(FPort));
  StartProvider({});
  std::vector<std::unique_ptr<TLockClient>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<TLockClient>(FPort));
  ASSERT_TRUE(clients[0]->Lock("key"));
  std::atomic<int> granted{0};
  std::vector<std::thread> waiters;
  for (int i = 1; i < 8; ++i)
    waiters.emplace_back([&, i] {
      if (!clients[i]->Lock("key")) return;
      ++granted;
      clients[i]->Unlock("key");
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(clients[0]->Unlock("key"));
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(granted, 7);
  StopProvider();
  int status = 0;
  ::waitpid(FProviderPid, &status, 0);
}

}  // namespace
