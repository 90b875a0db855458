// Two providers on two loopback ports in front of one PostgreSQL store serve
// one repository: values and named locks are shared between them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DOCall.h"
#include "DOClient.h"
#include "DOProtocol.h"
#include "Registry.h"
#include "Socket.h"
#include "TestUtil.h"
#include "iQuorbBase.h"

#include "StgPlugin.h"

namespace {

const std::string kServerKey = "\\Software\\Kelvara a.s.\\Repository\\Server";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}


// A client of one provider, logged on, with a storage and a lock object.
class TClient {
public:
  explicit TClient(int32_t port) {
    FSocket = testutil::LoggedOnClient(port);
    FLocks = QbRemoteCreateObject(*FSocket, CLSID_QbComLocks, IID_IQbComLocks);
    FStorage = QbRemoteCreateObject(*FSocket, CLSID_QbComStorage, IID_IQbComStorage);
    QbRemoteCall(*FSocket, FStorage, QbDOStorage::OpenStorage.Number,
                 {Variant(""), Variant(false), Variant("computer"), Variant("user")});
  }
  bool Lock(const std::string& name) {
    const TQbCallReply reply = QbRemoteCall(*FSocket, FLocks, QbDOLocks::Lock.Number, {Variant(name)});
    return reply.Result == S_OK && reply.Values.size() == 1 && reply.Values[0].AsBoolean();
  }
  // Asks for the lock until it is granted, for at most ten seconds.
  bool LockWithin10s(const std::string& name) {
    for (int i = 0; i < 100; ++i) {
      if (Lock(name)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  bool Write(const std::string& key, const std::string& name, const Variant& value) {
    const TQbCallReply reply =
        QbRemoteCall(*FSocket, FStorage, QbDOStorage::WriteValuesEx.Number,
                     {Variant(key), Variant(true), Variant(false), Variant(name), stgtest::Values({value})});
    if (reply.Result == S_OK && reply.Values.size() == 1 && reply.Values[0].AsBoolean()) return true;
    ADD_FAILURE() << "writing failed: " << LastError();
    return false;
  }
  // The storage's last error text.
  std::string LastError() {
    const TQbCallReply reply = QbRemoteCall(*FSocket, FStorage, QbDOStorage::GetLastErrorText.Number, {});
    return reply.Values.empty() ? std::string() : reply.Values[0].AsString();
  }
  Variant Read(const std::string& key, const std::string& name) {
    const TQbCallReply reply = QbRemoteCall(*FSocket, FStorage, QbDOStorage::ReadValuesEx.Number,
                                            {Variant(key), Variant(false), Variant(false), Variant(name)});
    if (reply.Result != S_OK || reply.Values.size() != 2 || !reply.Values[1].AsBoolean()) return Variant::Null();
    return reply.Values[0].IsArray() ? reply.Values[0].Get(0) : Variant::Null();
  }
  // Ends the connection without releasing anything.
  void Disconnect() { FSocket.reset(); }

private:
  std::unique_ptr<TDCOMClientSocket> FSocket;
  int32_t FLocks = 0;
  int32_t FStorage = 0;
};

// A provider with a registry of its own (its port, no wait for locks) on the
// store that QUORB_STORAGE names.
class TProvider {
public:
  TProvider(const testutil::ScratchDir& dir, const std::string& name) : FPort(testutil::FreePort()) {
    const std::string home = dir / name;
    // The provider's window lives in its runtime folder, which must be private.
    std::filesystem::create_directories(home + "/run");
    std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
    testutil::ScopedEnv env({{"QUORB_REGISTRY_DIR", home + "/registry"},
                             {"XDG_RUNTIME_DIR", home + "/run"},
                             {"HOME", home}});
    {
      TRegistry reg;
      reg.SetRootKey(HKEY_CURRENT_USER);
      EXPECT_TRUE(reg.OpenKey(kServerKey, true));
      reg.WriteString("Port", std::to_string(FPort));
      reg.WriteString("LockTimeout", "0");
    }
    FLog = home + "/provider.log";
    FPid = testutil::StartProgram({testutil::BinPath("qbprovider")}, "", FLog);
  }
  ~TProvider() { Kill(); }
  TProvider(const TProvider&) = delete;
  TProvider& operator=(const TProvider&) = delete;

  // A logged-on client, once the provider listens (ten seconds at most).
  std::unique_ptr<TClient> Connect() {
    for (int i = 0; i < 100; ++i) {
      try {
        return std::make_unique<TClient>(FPort);
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ADD_FAILURE() << "the provider does not serve: " << testutil::ReadFile(FLog);
    return nullptr;
  }
  void Kill() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGKILL);
    int status = 0;
    ::waitpid(FPid, &status, 0);
    FPid = 0;
  }

private:
  int32_t FPort;
  std::string FLog;
  int FPid = 0;
};

class TwoProvidersTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(Env("QB_TEST_PG_PORT").empty()) << "the tests run through with-postgres.sh";
    const std::string address = "postgresql://qbtest:" + Env("QB_TEST_PG_PASSWORD") + "@127.0.0.1:" +
                                Env("QB_TEST_PG_PORT") + "/qbtest";
    FEnv.emplace("QUORB_STORAGE", address);
  }

  testutil::ScratchDir FDir;
  std::optional<testutil::ScopedEnv> FEnv;
};

}  // namespace

TEST_F(TwoProvidersTest, ClientsOfTwoProvidersShareValuesAndLocks) {
  TProvider first(FDir, "first");
  TProvider second(FDir, "second");
  std::unique_ptr<TClient> a = first.Connect();
  std::unique_ptr<TClient> b = second.Connect();
  ASSERT_TRUE(a && b);

  ASSERT_TRUE(a->Write("\\Shared\\Site", "Name", Variant("Příprava")));
  EXPECT_EQ(b->Read("\\Shared\\Site", "Name").AsString(), "Příprava");
  ASSERT_TRUE(b->Write("\\Shared\\Site", "Name", Variant("second")));
  EXPECT_EQ(a->Read("\\Shared\\Site", "Name").AsString(), "second");

  // Freed by its holder's disconnect.
  ASSERT_TRUE(a->Lock("00001\\Shared\\Site"));
  EXPECT_FALSE(b->Lock("00001\\SHARED\\site"));
  a->Disconnect();
  EXPECT_TRUE(b->LockWithin10s("00001\\Shared\\Site"));

  // Freed when its holder's provider is killed.
  std::unique_ptr<TClient> c = first.Connect();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Lock("00001\\Shared\\Site"));
  second.Kill();
  EXPECT_TRUE(c->LockWithin10s("00001\\Shared\\Site"));
}
