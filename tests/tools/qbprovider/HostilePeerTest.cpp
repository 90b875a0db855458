// The provider against peers that do not play by the rules, each case
// against a real qbprovider on loopback: nothing a client says makes the
// provider load code or open files of the client's choosing, use memory or
// time without bound, lock out real clients, or end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "DOCall.h"
#include "DOClient.h"
#include "DOProtocol.h"
#include "DOWire.h"
#include "Messages.h"
#include "Registry.h"
#include "Socket.h"
#include "SuperStream.h"
#include "TestUtil.h"
#include "iQuorbBase.h"
#include "uBaseObjects.h"
#include "uError.h"
#include "uFunc.h"
#include "uIndy.h"
#include "uObjects.h"
#include "uRepObj.h"
#include "uVers.h"

namespace {

using TClock = std::chrono::steady_clock;

const std::string kServerKey = "\\Software\\Kelvara a.s.\\Repository\\Server";
// A class that nothing registers but the hostile client.
constexpr GUID kPlantedClass = {0x5E1F0001, 0x7A7A, 0x4B4B, {0x8C, 0x8C, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};


// Peak resident memory of a process in KiB, from /proc.
int64_t PeakRssKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

// The session a process belongs to, from /proc (field 6 of stat).
int64_t SessionOf(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string state;
  int64_t parent = 0, group = 0, session = -1;
  rest >> state >> parent >> group >> session;
  return session;
}

// Waits at most ms for the process to end; its exit status, or -1.
int WaitAtMost(int pid, int ms) {
  for (int waited = 0; waited <= ms; waited += 20) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// A client that speaks the frames itself, so that it can say what a proxy
// never would.
class TRawClient {
public:
  explicit TRawClient(int32_t port, int32_t recvBuffer = 0) {
    FClient.Host = "127.0.0.1";
    FClient.Port = port;
    FClient.RecvBufferSize = recvBuffer;
    FClient.Connect();
  }
  // Sends the request that fill writes, without waiting for the reply.
  void Send(const std::function<void(TObjStream&)>& fill, int32_t compression = 0) {
    TObjStream stream(new TQbVariantStream, true, 0);
    fill(stream);
    int32_t bytes = 0;
    QbIndySendStream(&FClient, &stream, bytes, -1, compression, 0);
  }
  TQbCallReply Call(int32_t object, const TQbDOMethod& method, const std::vector<Variant>& args) {
    Send([&](TObjStream& s) { QbWriteCallRequest(s, object, method.Number, args); });
    TObjStream reply(new TQbVariantStream, true, 0);
    int32_t bytes = 0;
    QbIndyRecvStream(&FClient, &reply, bytes, 10000);
    return QbReadCallReply(reply);
  }
  int32_t Create(const GUID& classID, const GUID& interfaceID) {
    Send([&](TObjStream& s) { QbWriteCreateRequest(s, classID, interfaceID); });
    TObjStream reply(new TQbVariantStream, true, 0);
    int32_t bytes = 0;
    QbIndyRecvStream(&FClient, &reply, bytes, 10000);
    const TQbCreateReply created = QbReadCreateReply(reply);
    if (created.ResultCode != QbDOResultOK) throw EDOError("creation refused");
    return created.ObjectID;
  }
  // The manager, logged on; its identifier.
  int32_t LogOn(const std::string& version = QbGetVersionString()) {
    const int32_t manager = Create(CLSID_QbProviderManager, IID_IQbProviderManager);
    Call(manager, QbDOProviderManager::Logon, {Variant("mallory"), Variant("computer"), Variant(version)});
    return manager;
  }
  // A storage of the provider, through the manager's CreateObject.
  int32_t Storage(int32_t manager) {
    const TQbCallReply made =
        Call(manager, QbDOProviderManager::CreateObject, {Variant(GUIDToString(CLSID_QbComStorage))});
    const TQbCallReply storage =
        Call(made.Values.at(0).AsInteger(), QbDOUnknown::QueryInterface, {Variant(GUIDToString(IID_IQbComStorage))});
    return storage.Values.at(0).AsInteger();
  }
  TTcpClient& Connection() { return FClient; }

private:
  TTcpClient FClient;
};

// Whether the call got an error reply rather than a failed or good result.
bool Refused(const std::function<void()>& call) {
  try {
    call();
  } catch (const EDOError&) {
    return true;
  }
  return false;
}

class HostilePeerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The providers' windows live in the test's own folder, so that tests
    // running at once never find (and stop) each other's provider.
    std::filesystem::create_directories(FDir / "run");
    std::filesystem::permissions(FDir / "run", std::filesystem::perms::owner_all);
    FEnv.emplace(testutil::ScopedEnv::Values{{"XDG_RUNTIME_DIR", FDir / "run"},
                                             {"QUORB_REGISTRY_DIR", FDir / "registry"},
                                             {"QUORB_STORAGE", FDir / "storage.db"},
                                             {"QUORB_TEST_MARK", FDir / "mark"},
                                             {"XDG_STATE_HOME", FDir / "state"},
                                             {"HOME", FDir / "home"}});
    FPort = testutil::FreePort();
    Setting("Port", std::to_string(FPort));
  }
  void TearDown() override {
    StopProvider();
    FEnv.reset();
  }
  void Setting(const std::string& name, const std::string& value) {
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey(kServerKey, true));
    reg.WriteString(name, value);
  }
  // The provider, started by the test (through the shell when a descriptor
  // limit is given), found by its window.
  void StartProvider(int fileLimit = 0) {
    std::vector<std::string> argv{testutil::BinPath("qbprovider")};
    if (fileLimit > 0) argv = {"/bin/sh", "-c", "ulimit -n " + std::to_string(fileLimit) + " && exec \"$0\"", argv[0]};
    FPid = testutil::StartProgram(argv, "", Log());
    for (int i = 0; i < 100 && FindWindow(QbProviderWindowClass) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_NE(FindWindow(QbProviderWindowClass), 0u) << testutil::ReadFile(Log());
  }
  // SIGTERM, then at most ms for the provider to end; its exit status or -1
  // (it is then killed).
  int StopWithin(int ms) {
    if (FPid <= 0) return -1;
    ::kill(FPid, SIGTERM);
    const int status = WaitAtMost(FPid, ms);
    if (status < 0) {
      ::kill(FPid, SIGKILL);
      WaitAtMost(FPid, 5000);
    }
    FPid = 0;
    return status;
  }
  void StopProvider() {
    StopWithin(20000);
    // A provider that a client started is found by its window.
    for (int i = 0; i < 100; ++i) {
      const HWND window = FindWindow(QbProviderWindowClass);
      if (window == 0) return;
      ::kill(static_cast<pid_t>(window >> 32), SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  bool Alive() const { return FPid > 0 && ::waitpid(FPid, nullptr, WNOHANG) == 0; }
  std::string Log() const { return FDir / "provider.log"; }
  // A client as the programs are: logs on and takes a lock.
  bool RealClientWorks() {
    try {
      TRawClient client(FPort);
      const int32_t manager = client.LogOn();
      const TQbCallReply made =
          client.Call(manager, QbDOProviderManager::CreateObject, {Variant(GUIDToString(CLSID_QbComLocks))});
      const int32_t locks = client
                                .Call(made.Values.at(0).AsInteger(), QbDOUnknown::QueryInterface,
                                      {Variant(GUIDToString(IID_IQbComLocks))})
                                .Values.at(0)
                                .AsInteger();
      return client.Call(locks, QbDOLocks::Lock, {Variant("real")}).Values.at(0).AsBoolean();
    } catch (const Exception& e) {
      ADD_FAILURE() << e.Message();
      return false;
    }
  }

  testutil::ScratchDir FDir;
  std::optional<testutil::ScopedEnv> FEnv;
  int32_t FPort = 0;
  int FPid = 0;
};

// A registration written by a client names a library of its choosing; the
// provider neither takes the registration nor loads a library outside its
// trusted folders, and the library's constructor never runs.
TEST_F(HostilePeerTest, ClientRegisteredLibraryIsNeverLoaded) {
  const std::string planted = FDir / "planted.so";
  std::filesystem::copy_file(testutil::BinPath("MarkLib.so"), planted);
  for (const bool registrationAllowed : {false, true}) {
    SCOPED_TRACE(registrationAllowed ? "registration allowed" : "registration refused");
    Setting("AllowClassRegistration", registrationAllowed ? "1" : "0");
    StartProvider();
    TRawClient client(FPort);
    const int32_t manager = client.LogOn();
    const int32_t storage = client.Storage(manager);
    client.Call(storage, QbDOStorage::SetRootKey, {Variant(static_cast<int32_t>(QbClassRoot))});
    Variant values = Variant::ArrayCreate(0, 2, varVariant);
    values.Put(0, Variant(true));
    values.Put(1, Variant(false));
    values.Put(2, Variant(planted));
    const auto write = [&] {
      client.Call(
          storage, QbDOStorage::WriteValuesEx,
          {Variant(QbClassKey(kPlantedClass)), Variant(true), Variant(false), Variant("Internal;Remote;Path"), values});
    };
    EXPECT_EQ(Refused(write), !registrationAllowed);
    EXPECT_TRUE(Refused(
        [&] { client.Call(manager, QbDOProviderManager::CreateObject, {Variant(GUIDToString(kPlantedClass))}); }));
    EXPECT_FALSE(testutil::Exists(FDir / "mark")) << "the planted library was loaded";
    StopWithin(20000);
    if (registrationAllowed) {
      EXPECT_NE(testutil::ReadFile(Log()).find("outside the provider's trusted folders"), std::string::npos);
    }
  }
}

// Every call is held to the protocol table: another count of arguments is
// refused with the table's count, and under the class registrations' root
// every storage call that writes is refused before it runs.
TEST_F(HostilePeerTest, CallsAreHeldToTheProtocolTable) {
  Setting("AllowClassRegistration", "0");
  StartProvider();
  TRawClient client(FPort);
  const int32_t manager = client.LogOn();
  const int32_t storage = client.Storage(manager);
  const int32_t unknown =
      client.Call(manager, QbDOProviderManager::CreateObject, {Variant(GUIDToString(CLSID_QbComLocks))})
          .Values.at(0)
          .AsInteger();
  const int32_t locks = client.Call(unknown, QbDOUnknown::QueryInterface, {Variant(GUIDToString(IID_IQbComLocks))})
                            .Values.at(0)
                            .AsInteger();
  const auto objectOf = [&](const TQbDOMethod& method) {
    if (method.InterfaceID == IID_IQbProviderManager) return manager;
    if (method.InterfaceID == IID_IQbComStorage) return storage;
    if (method.InterfaceID == IID_IQbComLocks) return locks;
    return unknown;
  };
  const auto refusal = [&](const TQbDOMethod& method, const std::vector<Variant>& args) {
    try {
      client.Call(objectOf(method), method, args);
    } catch (const EDOError& e) {
      return e.Message();
    }
    return std::string("no refusal");
  };
  for (const TQbDOMethod& method : QbDOMethods) {
    SCOPED_TRACE(std::string(method.Interface) + "." + std::string(method.Name));
    const std::string expected =
        "The method takes " + std::to_string(method.Args) + " arguments, not " + std::to_string(method.Args + 1);
    const std::string message = refusal(method, std::vector<Variant>(method.Args + 1, Variant(true)));
    EXPECT_NE(message.find(expected), std::string::npos) << message;
  }
  client.Call(storage, QbDOStorage::SetRootKey, {Variant(static_cast<int32_t>(QbClassRoot))});
  for (const TQbDOMethod& method : QbDOMethods) {
    if (method.InterfaceID != IID_IQbComStorage || method.Writes == TQbDOWrites::Never) continue;
    SCOPED_TRACE(method.Name);
    const std::string message = refusal(method, std::vector<Variant>(method.Args, Variant(true)));
    EXPECT_NE(message.find("Class registrations cannot be written"), std::string::npos) << message;
  }
  EXPECT_TRUE(RealClientWorks());
}

// The storage a client opens is the provider's own, shared: no file of the
// client's naming is made, and no client locks the others out.
TEST_F(HostilePeerTest, OpenStorageTakesNoPathAndNoExclusiveUse) {
  StartProvider();
  TRawClient client(FPort);
  const int32_t storage = client.Storage(client.LogOn());
  const std::string foreign = FDir / "elsewhere/foreign.db";
  EXPECT_TRUE(Refused([&] {
    client.Call(storage, QbDOStorage::OpenStorage, {Variant(foreign), Variant(false), Variant(""), Variant("")});
  }));
  EXPECT_TRUE(Refused([&] {
    client.Call(storage, QbDOStorage::OpenStorage, {Variant(""), Variant(true), Variant(""), Variant("")});
  }));
  EXPECT_FALSE(testutil::Exists(FDir / "elsewhere"));
  EXPECT_EQ(
      client.Call(storage, QbDOStorage::OpenStorage, {Variant(""), Variant(false), Variant(""), Variant("")}).Result,
      S_OK);
  EXPECT_TRUE(RealClientWorks());
}

// An array of Booleans costs one byte each on the wire but a whole variant
// in memory; a compressed frame of them makes no memory grow by that much,
// before the logon or after it.
TEST_F(HostilePeerTest, CompressedBooleanArrayBombIsRefusedWithinBoundedMemory) {
  constexpr int32_t kElements = 16 * 1024 * 1024;
  for (const bool logOn : {false, true}) {
    SCOPED_TRACE(logOn ? "after the logon" : "before the logon");
    StartProvider();
    TRawClient client(FPort);
    int32_t manager = 0;
    if (logOn) manager = client.LogOn();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int64_t before = PeakRssKiB(FPid);
    client.Send(
        [&](TObjStream& s) {
          std::vector<TTaggedValue> head = {TTaggedValue::Integer(QbDORequestCall),
                                            TTaggedValue::Integer(manager),
                                            TTaggedValue::Integer(2),
                                            TTaggedValue::Integer(1),
                                            TTaggedValue::Integer(varArray | varBoolean),
                                            TTaggedValue::Integer(0),
                                            TTaggedValue::Integer(kElements - 1)};
          s.TransferItems(head, std::vector<void*>(head.size(), nullptr), QbTransferWrite);
          const std::string zeros(kElements, '\0');
          s.WriteBuffer(zeros.data(), zeros.size());
        },
        9);
    // The reply (an error) or the end of the connection.
    try {
      TObjStream reply(new TQbVariantStream, true, 0);
      int32_t bytes = 0;
      QbIndyRecvStream(&client.Connection(), &reply, bytes, 20000);
    } catch (const Exception&) {
    }
    const int64_t growth = PeakRssKiB(FPid) - before;
    EXPECT_LT(growth, 128 * 1024) << "peak resident memory grew by " << growth << " KiB";
    EXPECT_TRUE(RealClientWorks());
    StopWithin(20000);
  }
}

// A frame over the limit after the logon, plain or inflating beyond it, is
// read to its end in small pieces and answered with an error reply naming
// the limit; the connection keeps its logon and objects.
TEST_F(HostilePeerTest, OversizedFrameAfterTheLogonGetsAnErrorReplyAndTheSessionGoesOn) {
  const std::string big(64 * 1024 * 1024, '\0');
  StartProvider();
  TRawClient client(FPort);
  const int32_t manager = client.LogOn();
  const int32_t storage = client.Storage(manager);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t before = PeakRssKiB(FPid);
  for (const int32_t compression : {0, 9}) {
    SCOPED_TRACE(compression);
    std::string error;
    try {
      client.Send(
          [&](TObjStream& s) {
            QbWriteCallRequest(s, storage, QbDOStorage::ReadValue.Number, {Variant::ByteArray(big.data(), 64 << 20)});
          },
          compression);
      TObjStream reply(new TQbVariantStream, true, 0);
      int32_t bytes = 0;
      QbIndyRecvStream(&client.Connection(), &reply, bytes, 20000);
      QbReadCallReply(reply);
    } catch (const EDOError& e) {
      error = e.Message();
    }
    EXPECT_NE(error.find(std::to_string(QbMaxFrameBytes)), std::string::npos) << error;
    const TQbCallReply opened =
        client.Call(storage, QbDOStorage::OpenStorage, {Variant(""), Variant(false), Variant("c"), Variant("u")});
    EXPECT_EQ(opened.Result, S_OK);
  }
  const int64_t growth = PeakRssKiB(FPid) - before;
  EXPECT_LT(growth, 32 * 1024) << "peak resident memory grew by " << growth << " KiB";
  EXPECT_TRUE(Alive());
}

// Connections that never log on do not lock out a real client, whether they
// stay silent or trickle a byte at a time.
TEST_F(HostilePeerTest, SilentConnectionsDoNotLockOutARealClient) {
  StartProvider();
  std::vector<std::unique_ptr<TTcpClient>> silent;
  for (int i = 0; i < 300; ++i) {
    auto c = std::make_unique<TTcpClient>();
    c->Host = "127.0.0.1";
    c->Port = FPort;
    c->Connect();
    silent.push_back(std::move(c));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(RealClientWorks());
  const int64_t peak = PeakRssKiB(FPid);
  RecordProperty("ProviderPeakRssKiB", std::to_string(peak));
  EXPECT_TRUE(Alive());
}

// A peer that trickles a frame and a logged-on peer that stops reading
// its replies hold up neither the logon deadline nor the provider's end.
TEST_F(HostilePeerTest, TricklingAndNonReadingPeersDoNotHoldUpTheEnd) {
  Setting("LogonTimeout", "1000");
  StartProvider();
  // A big value, so that a few replies fill every buffer on the way.
  TRawClient writer(FPort);
  const int32_t storage = writer.Storage(writer.LogOn());
  const std::string big(1024 * 1024, 'x');
  Variant values = Variant::ArrayCreate(0, 0, varVariant);
  values.Put(0, Variant(big));
  writer.Call(storage, QbDOStorage::WriteValuesEx,
              {Variant("\\Big"), Variant(true), Variant(false), Variant("V"), values});

  TRawClient reader(FPort, 4096);
  const int32_t readerStorage = reader.Storage(reader.LogOn());
  for (int i = 0; i < 32; ++i)
    reader.Send([&](TObjStream& s) {
      QbWriteCallRequest(s, readerStorage, QbDOStorage::ReadValuesEx.Number,
                         {Variant("\\Big"), Variant(false), Variant(false), Variant("V")});
    });

  // A peer that trickles a well-formed frame one byte at a time before it
  // logs on: the logon deadline ends it.
  TRawClient trickler(FPort);
  TQuorbTcpHeader header;
  header.Size = 100;
  header.Check = QbSignQuorbTcpHeader(header);
  std::string frame(QbTcpHeaderSize, '\0');
  QbEncodeTcpHeader(header, reinterpret_cast<uint8_t*>(frame.data()));
  frame += std::string("\0\0\0\x64", 4) + std::string(100, 'x');
  const auto start = TClock::now();
  bool closed = false;
  for (std::size_t i = 0; i < frame.size() && !closed; ++i) {
    try {
      trickler.Connection().WriteBuffer(&frame[i], 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      closed = !trickler.Connection().Connected();
    } catch (const Exception&) {
      closed = true;
    }
  }
  EXPECT_TRUE(closed) << "a trickling peer kept its connection";
  EXPECT_LT(TClock::now() - start, std::chrono::seconds(3));

  const auto stopped = TClock::now();
  const int status = StopWithin(15000);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - stopped).count();
  RecordProperty("SigtermToExitMs", std::to_string(ms));
  ASSERT_GE(status, 0) << "the provider did not end within 15 s of SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testutil::ReadFile(Log());
}

// More connections than the descriptor limit allows: the provider serves
// as many as the limit leaves room for and the next client after them.
TEST_F(HostilePeerTest, RunningOutOfDescriptorsIsSurvived) {
  Setting("MaxSilentConnections", "200");
  Setting("MaxConnectionsPerPeer", "200");
  StartProvider(64);
  {
    std::vector<std::unique_ptr<TTcpClient>> idle;
    for (int i = 0; i < 90; ++i) {
      auto c = std::make_unique<TTcpClient>();
      c->Host = "127.0.0.1";
      c->Port = FPort;
      c->Connect();
      idle.push_back(std::move(c));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_TRUE(Alive()) << testutil::ReadFile(Log());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(RealClientWorks());
  EXPECT_TRUE(Alive()) << testutil::ReadFile(Log());
  EXPECT_NE(testutil::ReadFile(Log()).find("as the descriptor limit is 64"), std::string::npos)
      << testutil::ReadFile(Log());
}

// Before the logon a connection gets its one manager and the Logon call,
// nothing else: a second manager and a release are refused.
TEST_F(HostilePeerTest, BeforeTheLogonOneManagerAndNothingElse) {
  StartProvider();
  TRawClient client(FPort);
  const int32_t manager = client.Create(CLSID_QbProviderManager, IID_IQbProviderManager);
  EXPECT_TRUE(Refused([&] { client.Create(CLSID_QbProviderManager, IID_IQbProviderManager); }));
  EXPECT_TRUE(Refused([&] {
    client.Send([&](TObjStream& s) { QbWriteReleaseRequest(s, manager); });
    TObjStream reply(new TQbVariantStream, true, 0);
    int32_t bytes = 0;
    QbIndyRecvStream(&client.Connection(), &reply, bytes, 10000);
    QbReadCallReply(reply);
  }));
  EXPECT_EQ(client
                .Call(manager, QbDOProviderManager::Logon,
                      {Variant("user"), Variant("computer"), Variant(QbGetVersionString())})
                .Result,
            S_OK);
  EXPECT_NE(client.Create(CLSID_QbProviderManager, IID_IQbProviderManager), manager);
}

// A refused logon leaves a line naming the peer with its port, without
// --trace, and the refusal does not tell the version wanted.
TEST_F(HostilePeerTest, RefusedLogonIsLoggedWithThePeersAddressAndPort) {
  StartProvider();
  TRawClient client(FPort);
  std::string message;
  try {
    client.LogOn("0.0.0");
  } catch (const EDOError& e) {
    message = e.Message();
  }
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message.find(QbGetVersionString()), std::string::npos) << message;
  StopWithin(20000);
  const std::string log = testutil::ReadFile(Log());
  EXPECT_TRUE(std::regex_search(log, std::regex("127\\.0\\.0\\.1:[0-9]+: logon refused"))) << log;
}

// A provider that a client starts is on its own: a pipe the client writes to
// ends with the client, and the provider is in a session of its own with its
// log in the user's state folder.
TEST_F(HostilePeerTest, ProviderStartedByAClientLeavesTheClientsPipeAlone) {
  const std::string qbrepo = testutil::BinPath("qbrepo");
  const int pid = testutil::StartProgram(
      {"/bin/sh", "-c", "\"$0\" -SELFREMOTE get 0 Nothing Here | cat > \"$1\"", qbrepo, FDir / "out"}, FDir.Path());
  const int status = WaitAtMost(pid, 20000);
  if (status < 0) ::kill(pid, SIGKILL);
  EXPECT_GE(status, 0) << "the pipe did not end with the client";
  const HWND window = FindWindow(QbProviderWindowClass);
  ASSERT_NE(window, 0u) << "the client started no provider";
  const int provider = static_cast<int>(window >> 32);
  EXPECT_EQ(SessionOf(provider), provider);
  EXPECT_NE(testutil::ReadFile(FDir / "state/quorb/qbprovider.log").find("listening"), std::string::npos);
}

// With REMOTE and no provider program the creation fails at once.
TEST_F(HostilePeerTest, MissingProviderProgramFailsAtOnce) {
  Setting("ProviderEXE", FDir / "no-such-provider");
  const auto start = TClock::now();
  const testutil::TToolResult r =
      testutil::RunTool("qbrepo", {"-SELFREMOTE", "get", "0", "Nothing", "Here"}, FDir.Path());
  EXPECT_EQ(r.Code, 1) << r.Err;
  EXPECT_LT(TClock::now() - start, std::chrono::seconds(5));
}

}  // namespace
