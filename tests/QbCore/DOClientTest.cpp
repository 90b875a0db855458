/*
 * Tests drive the client socket, its manager and the remote-call wire functions against a provider
 * that listens on the loopback device and answers from its own thread. Each socket test builds a
 * provider and points a socket at its port through SettingsFor. It then sends creation requests
 * whose class identifier chooses the provider's answer, and checks the returned object identifier
 * against the provider's connection and request counters. The counters are atomic because the
 * provider thread writes them while the test thread reads them. The last tests check the proxy
 * repository, the manager's socket table and the encoding of call requests and replies without any
 * network.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DOClient.h"
#include "DOWire.h"
#include "Socket.h"
#include "SuperStream.h"
#include "TestUtil.h"
#include "uBaseObjects.h"
#include "uError.h"

namespace {

// Only the first field varies, and it is the field the fake provider reads to choose its answer;
// ClassNumber(7), for example, is answered with object 70.
GUID ClassNumber(uint32_t n) { return GUID{n, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}}; }
constexpr GUID kInterface = {0x9BFD1E24, 0x3963, 0x11D5, {0xA0, 0xBB, 0x00, 0x10, 0x60, 0x90, 0x27, 0x21}};

// A provider on the loopback device that answers creation requests one
// connection at a time: the object identifier is the class identifier's
// first field times ten, class 0 gets an error reply, and class 99 gets no
// reply at all while the connection stays open.
class TFakeProvider {
public:
  // The serving thread starts in the constructor body, after every member, the listener included,
  // has been built, so Port() is usable as soon as construction returns.
  explicit TFakeProvider(bool closeAfterReply = false) : FCloseAfterReply(closeAfterReply) {
    FThread = std::thread([this] { Serve(); });
  }
  // Stop must come first: join waits for Serve, which leaves its loop only when Accept yields no
  // connection.
  ~TFakeProvider() {
    FListener.Stop();
    FThread.join();
  }

  int32_t Port() const { return FListener.Port(); }
  int Connections() const { return FConnections.load(); }
  int Requests() const { return FRequests.load(); }

private:
  // Takes one connection at a time, so a second client connection is served only after the first
  // has ended. Without closeAfterReply each connection is answered until reading from it raises,
  // which is how a closed client shows. With it, one reply is sent and the loop goes back to
  // Accept, releasing the connection object at the end of the iteration.
  void Serve() {
    while (auto connection = FListener.Accept(-1)) {
      ++FConnections;
      try {
        do Answer(*connection);
        while (!FCloseAfterReply);
      } catch (const Exception&) {
        // The client went away.
      }
    }
  }

  // Reads one framed request, counts it, then reuses the same stream for the reply. Class 99
  // returns before replying, so the client waits until its own receive timeout while the
  // connection stays open.
  void Answer(TTcpConnection& connection) {
    TStringStream data;
    TObjStream stream(&data, false, 0);
    int32_t n = 0;
    QbIndyRecvStream(&connection, &stream, n, 10000);
    const TQbCreateRequest request = QbReadCreateRequest(stream);
    ++FRequests;
    if (request.ClassID.D1 == 99) return;
    // Emptying and rewinding first keeps the request's bytes from trailing the shorter reply.
    stream.SetSize(0);
    stream.SetPosition(0);
    // The error reply carries a class name, a text and a help context, which the client turns into
    // EDOError.
    if (request.ClassID.D1 == 0)
      QbWriteErrorReply(stream, "ESomething", "Fails", 1);
    else
      QbWriteCreateReply(stream, static_cast<int32_t>(request.ClassID.D1 * 10));
    QbIndySendStream(&connection, &stream, n, 65536, 0, 128);
  }

  TTcpListener FListener;
  bool FCloseAfterReply;
  // Atomic because the serving thread increments these while the test thread reads them.
  std::atomic<int> FConnections{0};
  std::atomic<int> FRequests{0};
  std::thread FThread;
};

// Only the port and the receive timeout differ from the defaults; the timeout is the same figure
// the provider allows for reading a request.
TDCOMClientSettings SettingsFor(const TFakeProvider& provider) {
  TDCOMClientSettings settings;
  settings.Port = provider.Port();
  settings.RecvTimeout = 10000;
  return settings;
}

}  // namespace

// Constructing the socket does not connect; the first request does, and Busy is clear both before
// and after it.
TEST(DOClient, SocketConnectsOnFirstSend) {
  TFakeProvider provider;
  TDCOMClientSocket socket("127.0.0.1", SettingsFor(provider));
  EXPECT_EQ(socket.GetHost(), "127.0.0.1");
  EXPECT_FALSE(socket.Connected());
  EXPECT_FALSE(socket.Busy());
  EXPECT_EQ(QbRemoteCreateObject(socket, ClassNumber(7), kInterface), 70);
  EXPECT_TRUE(socket.Connected());
  EXPECT_FALSE(socket.Busy());
}

// Two requests on one socket reuse its connection, so the provider accepts only once.
TEST(DOClient, RequestsShareOneConnection) {
  TFakeProvider provider;
  TDCOMClientSocket socket("127.0.0.1", SettingsFor(provider));
  EXPECT_EQ(QbRemoteCreateObject(socket, ClassNumber(1), kInterface), 10);
  EXPECT_EQ(QbRemoteCreateObject(socket, ClassNumber(2), kInterface), 20);
  EXPECT_EQ(provider.Connections(), 1);
}

// Each of four threads sends 25 requests with classes of its own, t*1000+i, so a reply handed to
// the wrong thread shows as a wrong object identifier. Thread 3 at i=4 sends class 3004 and must
// get 30040. All 100 requests must reach the provider over a single connection.
TEST(DOClient, ThreadsTakeTurnsOnOneConnection) {
  TFakeProvider provider;
  TDCOMClientSocket socket("127.0.0.1", SettingsFor(provider));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 1; t <= 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 25; ++i) {
        const uint32_t cls = t * 1000 + i;
        if (QbRemoteCreateObject(socket, ClassNumber(cls), kInterface) != static_cast<int32_t>(cls * 10)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(provider.Requests(), 100);
  EXPECT_EQ(provider.Connections(), 1);
}

// The provider closes after every reply; the loop waits up to 500 times 10 ms for the socket to
// notice, and the next request must open a second connection.
TEST(DOClient, ReconnectsAfterTheProviderClosedTheConnection) {
  TFakeProvider provider(true);
  TDCOMClientSocket socket("127.0.0.1", SettingsFor(provider));
  EXPECT_EQ(QbRemoteCreateObject(socket, ClassNumber(1), kInterface), 10);
  // The provider's close arrives through the loopback device.
  for (int i = 0; i < 500 && socket.Connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(socket.Connected());
  EXPECT_EQ(QbRemoteCreateObject(socket, ClassNumber(2), kInterface), 20);
  EXPECT_EQ(provider.Connections(), 2);
}

// Each connection is a session of its own: a request of an ended session
// raises and sends nothing (its object ids would name nothing, or someone
// else's objects, in the new one), and its release is skipped.
TEST(DOClient, RequestsOfAnEndedSessionAreRefusedWithoutSending) {
  // The session number is 0 before the first connection and changes with each new one. The request
  // counts show that the refused call sent nothing and that only the second creation reached the
  // provider after the reconnect.
  TFakeProvider provider(true);
  TDCOMClientSocket socket("127.0.0.1", SettingsFor(provider));
  EXPECT_EQ(socket.Session(), 0u);
  EXPECT_EQ(QbRemoteCreateObject(socket, ClassNumber(1), kInterface), 10);
  const uint64_t first = socket.Session();
  EXPECT_NE(first, 0u);
  for (int i = 0; i < 500 && socket.Connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(socket.Alive(first));
  EXPECT_THROW(QbRemoteCall(socket, 10, 1, {}, first), EDOSessionEnded);
  EXPECT_NO_THROW(QbRemoteRelease(socket, 10, first));
  EXPECT_EQ(provider.Requests(), 1);
  EXPECT_EQ(QbRemoteCreateObject(socket, ClassNumber(2), kInterface), 20);
  EXPECT_NE(socket.Session(), first);
  EXPECT_THROW(QbRemoteCall(socket, 10, 1, {}, first), EDOSessionEnded);
  EXPECT_EQ(provider.Requests(), 2);
}

// An error reply leaves the connection open, so the next request still goes over the first
// connection.
TEST(DOClient, ErrorReplyRaisesEDOError) {
  TFakeProvider provider;
  TDCOMClientSocket socket("127.0.0.1", SettingsFor(provider));
  try {
    QbRemoteCreateObject(socket, ClassNumber(0), kInterface);
    FAIL() << "no error";
  } catch (const EDOError& e) {
    EXPECT_EQ(e.Message(), "[ESomething] Fails");
    EXPECT_EQ(e.HelpContext(), 1);
  }
  EXPECT_TRUE(socket.Connected()) << "an error reply is a complete reply";
  EXPECT_EQ(QbRemoteCreateObject(socket, ClassNumber(3), kInterface), 30);
  EXPECT_EQ(provider.Connections(), 1);
}

// Class 99 gets no reply, so the request blocks on its own thread until the receive timeout of 300
// raises EReadTimeout. Meanwhile the test thread polls Busy every 500 microseconds, at most 2000
// times, and stops once it has seen it set or the request has timed out.
TEST(DOClient, StalledProviderHitsTheTimeoutAndTheNextSendStartsAfresh) {
  TFakeProvider provider;
  TDCOMClientSettings settings = SettingsFor(provider);
  settings.RecvTimeout = 300;
  TDCOMClientSocket socket("127.0.0.1", settings);
  std::atomic<bool> timedOut{false};
  std::thread request([&] {
    try {
      QbRemoteCreateObject(socket, ClassNumber(99), kInterface);
    } catch (const EReadTimeout&) {
      timedOut = true;
    }
  });
  bool sawBusy = false;
  for (int i = 0; i < 2000 && !sawBusy && !timedOut; ++i) {
    sawBusy = socket.Busy();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  request.join();
  EXPECT_TRUE(sawBusy) << "busy while the request waits for its reply";
  EXPECT_TRUE(timedOut);
  EXPECT_FALSE(socket.Busy());
  EXPECT_FALSE(socket.Connected()) << "a late reply must not be taken for the next one";
  // The stalled connection was dropped, which lets the one-at-a-time provider end it and accept
  // the new one; hence two connections.
  EXPECT_EQ(QbRemoteCreateObject(socket, ClassNumber(4), kInterface), 40);
  EXPECT_EQ(provider.Connections(), 2);
}

// The listener is destroyed at the end of its block, so nothing accepts on its port when the
// socket connects.
TEST(DOClient, RefusedConnectionPassesToTheCaller) {
  int32_t port;
  {
    TTcpListener gone;
    port = gone.Port();
  }
  TDCOMClientSettings settings;
  settings.Port = port;
  TDCOMClientSocket socket("127.0.0.1", settings);
  try {
    QbRemoteCreateObject(socket, ClassNumber(1), kInterface);
    FAIL() << "connected to a closed port";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.LastError, 10061);
  }
  // The failure passes out of the request without leaving the busy mark set.
  EXPECT_FALSE(socket.Busy());
}

// Send writes the request, waits, and leaves the reply in the same stream, rewound to 0. The
// reply's twelve bytes end in 0x32, which is 50, class 5 times ten.
TEST(DOClient, SendReplacesTheStreamWithTheReply) {
  TFakeProvider provider;
  TDCOMClientSocket socket("127.0.0.1", SettingsFor(provider));
  TStringStream data;
  TObjStream stream(&data, false, 0);
  QbWriteCreateRequest(stream, ClassNumber(5), kInterface);
  socket.Send(stream);
  EXPECT_EQ(data.Position(), 0);
  EXPECT_EQ(data.DataString(), std::string("\0\0\0\0\0\0\0\0\x32\0\0\0", 12));
}

namespace {

// Each pair differs only in its last byte, so entries must be told apart by the whole identifier.
constexpr GUID kProxiedInterface = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr GUID kOther = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x56}};
constexpr GUID kProxy = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0x01}};
constexpr GUID kLaterProxy = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0x02}};

// ProvideInterfaceEntry adds an entry with no proxy and returns the same index when asked again.
// Registering two proxies for one interface adds a single entry, index 1, whose proxy is the later
// one.
TEST(InterfaceProxyRepositoryTest, OneEntryPerInterfaceTheLastRegistrationWins) {
  TInterfaceProxyRepository repository;
  EXPECT_EQ(repository.GetInterfaceEntry(kProxiedInterface), -1);
  EXPECT_EQ(repository.GetProxyCLSID(kProxiedInterface), GUID_NULL);

  EXPECT_EQ(repository.ProvideInterfaceEntry(kOther), 0);
  EXPECT_EQ(repository.GetProxyCLSID(kOther), GUID_NULL);
  repository.RegisterProxyObject(kProxiedInterface, kProxy);
  repository.RegisterProxyObject(kProxiedInterface, kLaterProxy);
  EXPECT_EQ(repository.ProvideInterfaceEntry(kOther), 0);
  ASSERT_EQ(repository.Entries().size(), 2u);
  EXPECT_EQ(repository.GetInterfaceEntry(kProxiedInterface), 1);
  EXPECT_EQ(repository.GetProxyCLSID(kProxiedInterface), kLaterProxy);
}

}  // namespace

// Hosts are compared with their case, so alpha and Alpha get separate sockets, while an empty host
// gets no socket and is not counted.
TEST(DOClientManager, OneSocketPerHostAndNoneForAnEmptyHost) {
  TDCOMClientManager manager;
  TDCOMClientSettings settings;
  TDCOMClientSocket* first = manager.GetTarget("alpha", settings);
  EXPECT_EQ(manager.GetTarget("alpha", settings), first);
  TDCOMClientSocket* second = manager.GetTarget("Alpha", settings);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->GetHost(), "Alpha");
  EXPECT_EQ(manager.GetTarget("", settings), nullptr);
  EXPECT_EQ(manager.SocketCount(), 2u);
}

// An interface with no registered proxy gives NoProxy before the binding callback is asked and
// before any socket is made.
TEST(DOClientManager, InterfaceWithoutProxySendsNothing) {
  TDCOMClientManager manager;
  // obj starts non-null so the test can see CreateInstance clear it.
  void* obj = reinterpret_cast<void*>(1);
  const GUID unknownInterface = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
  bool asked = false;
  EXPECT_EQ(manager.CreateInstance("alpha", TDCOMClientSettings(), GUID_NULL, unknownInterface,
                                   [&](const GUID&) {
                                     asked = true;
                                     return ComPtr<IQbProxyBinding>();
                                   },
                                   &obj),
            TDCOMClientManager::NoProxy);
  EXPECT_EQ(obj, nullptr);
  EXPECT_FALSE(asked);
  EXPECT_EQ(manager.SocketCount(), 0u);
}

// A call request with a nested variant array, and a reply, are written and read back through a
// variant stream. The reply keeps S_FALSE as its result instead of raising.
TEST(DOCall, CallRequestAndReplyComeBackAlike) {
  TObjStream stream(new TQbVariantStream, true, 0);
  Variant array = Variant::ArrayCreate(0, 1, varVariant);
  array.Put(0, Variant("text"));
  array.Put(1, Variant(7));
  QbWriteCallRequest(stream, 5, 7, {Variant("key"), Variant(true), array});
  stream.SetPosition(0);
  const TQbDORequest request = QbReadDORequest(stream);
  EXPECT_EQ(request.Code, QbDORequestCall);
  EXPECT_EQ(request.ObjectID, 5);
  EXPECT_EQ(request.Method, 7);
  ASSERT_EQ(request.Args.size(), 3u);
  EXPECT_EQ(request.Args[0].AsString(), "key");
  EXPECT_TRUE(request.Args[1].AsBoolean());
  EXPECT_EQ(request.Args[2].Get(1).AsInteger(), 7);

  TObjStream reply(new TQbVariantStream, true, 0);
  QbWriteCallReply(reply, S_FALSE, {Variant("v")});
  reply.SetPosition(0);
  const TQbCallReply read = QbReadCallReply(reply);
  EXPECT_EQ(read.Result, S_FALSE);
  ASSERT_EQ(read.Values.size(), 1u);
  EXPECT_EQ(read.Values[0].AsString(), "v");
}

// Each case is a bare run of integers for a request that breaks one rule, and reading it must
// raise.
TEST(DOCall, DamagedRequestsAreRefused) {
  struct Case {
    const char* Name;
    std::vector<int32_t> Integers;
  };
  // The release case carries one integer more than a release uses, and the cut-short call stops
  // right after the object identifier.
  const Case cases[] = {
      {"unknown code", {9}},
      {"argument count beyond the limit", {QbDORequestCall, 1, 1, QbDOMaxValues + 1}},
      {"negative argument count", {QbDORequestCall, 1, 1, -1}},
      {"bytes left over", {QbDORequestRelease, 1, 0}},
      {"cut short", {QbDORequestCall, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TObjStream stream(new TQbVariantStream, true, 0);
    std::vector<TTaggedValue> items;
    for (int32_t v : c.Integers) items.push_back(TTaggedValue::Integer(v));
    stream.TransferItems(items, std::vector<void*>(items.size(), nullptr), QbTransferWrite);
    stream.SetPosition(0);
    EXPECT_THROW(QbReadDORequest(stream), Exception);
  }
}
