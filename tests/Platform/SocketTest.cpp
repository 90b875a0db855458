#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Socket.h"
#include "TestUtil.h"

namespace {

int Option(int fd, int level, int name) {
  int value = 0;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
  return value;
}

std::unique_ptr<TTcpClient> ClientFor(const TTcpListener& listener) {
  auto client = std::make_unique<TTcpClient>();
  client->Host = "127.0.0.1";
  client->Port = listener.Port();
  return client;
}

// A listener and the client end and server end of one connection.
struct TPair {
  TTcpListener Listener;
  std::unique_ptr<TTcpClient> Client = ClientFor(Listener);
  std::unique_ptr<TTcpConnection> Server;

  TPair() {
    Client->Connect();
    Server = Listener.Accept(5000);
  }
};

// A listener whose process has no descriptor left for the next client:
// exit code 0 when Accept leaves EMFILE in its failure argument (and null),
// and raises without it.
QUORB_TEST_CHILD(AcceptWithoutDescriptors) {
  TTcpListener listener;
  auto client = ClientFor(listener);
  client->Connect();
  // Taking the lowest free descriptor leaves none free below the new limit.
  const int lowestFree = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
  int failure = 0;
  int result = listener.Accept(1000, &failure) != nullptr ? 11 : failure != EMFILE ? 12 : 13;
  try {
    listener.Accept(1000);
  } catch (const ESocketError&) {
    result = result == 13 ? 0 : result;
  }
  // The sanitizer build checks objects through a pipe: the limit goes back
  // before anything is destroyed.
  limit.rlim_cur = before;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return result;
}

}  // namespace

TEST(Socket, ListenerOnPortZeroTakesAPortAndBothEndsTalk) {
  TPair pair;
  ASSERT_NE(pair.Server, nullptr);
  EXPECT_GT(pair.Listener.Port(), 0);
  EXPECT_TRUE(pair.Client->Connected());
  pair.Client->WriteInteger(0x12345678);
  EXPECT_EQ(pair.Server->ReadInteger(5000), 0x12345678);
  pair.Server->WriteBuffer("pong", 4);
  char reply[4];
  pair.Client->ReadBuffer(reply, 4, 5000);
  EXPECT_EQ(std::string(reply, 4), "pong");
}

// Buffer sizes below what the system's autotuning reaches would throttle
// even loopback (one segment in flight, each waiting for a delayed
// acknowledgement): they leave the system's buffer alone; larger ones are
// taken.
TEST(Socket, ClientTakesItsOptions) {
  TTcpListener listener;
  auto plain = ClientFor(listener);
  plain->Connect();
  const int systemRecv = Option(plain->Handle(), SOL_SOCKET, SO_RCVBUF);
  const int systemSend = Option(plain->Handle(), SOL_SOCKET, SO_SNDBUF);
  struct TCase {
    int32_t Asked;
    bool Taken;
  };
  for (const TCase& c : {TCase{4096, false}, TCase{32768, false}, TCase{1 << 30, true}}) {
    SCOPED_TRACE(c.Asked);
    auto client = ClientFor(listener);
    client->RecvBufferSize = c.Asked;
    client->SendBufferSize = c.Asked;
    client->Connect();
    const int fd = client->Handle();
    if (c.Taken) {
      // The system doubles the size asked for, up to its maximum.
      EXPECT_GT(Option(fd, SOL_SOCKET, SO_RCVBUF), systemRecv);
      EXPECT_GT(Option(fd, SOL_SOCKET, SO_SNDBUF), systemSend);
    } else {
      EXPECT_EQ(Option(fd, SOL_SOCKET, SO_RCVBUF), systemRecv);
      EXPECT_EQ(Option(fd, SOL_SOCKET, SO_SNDBUF), systemSend);
    }
    EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST(Socket, StalledPeerHitsTheReadTimeout) {
  TPair pair;
  pair.Server->WriteBuffer("ab", 2);
  char buffer[4];
  try {
    pair.Client->ReadBuffer(buffer, 4, 100);
    FAIL() << "no time-out";
  } catch (const EReadTimeout& e) {
    EXPECT_EQ(e.Message(), "Read timed out.");
    EXPECT_EQ(e.LastError, 10060);
  }
  // The connection's own time-out stands for IdTimeoutDefault.
  pair.Client->ReadTimeout = 50;
  EXPECT_THROW(pair.Client->ReadInteger(), EReadTimeout);
}

TEST(Socket, PeerThatClosesEndsTheRead) {
  TPair pair;
  pair.Server->WriteBuffer("a", 1);
  pair.Server->Disconnect();
  char buffer[2];
  EXPECT_THROW(pair.Client->ReadBuffer(buffer, 2, 5000), EConnClosedGracefully);
  EXPECT_FALSE(pair.Client->Connected());
}

TEST(Socket, ConnectedNoticesThatThePeerClosed) {
  TPair pair;
  EXPECT_TRUE(pair.Client->Connected());
  pair.Server->Disconnect();
  // The close travels through the loopback device; the check does not wait.
  for (int i = 0; i < 500 && pair.Client->Connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(pair.Client->Connected());
  EXPECT_EQ(pair.Client->Handle(), -1);
}

TEST(Socket, WritingToAClosedPeerRaisesInsteadOfASignal) {
  TPair pair;
  pair.Server->Disconnect();
  const std::string block(65536, 'x');
  try {
    // The first writes may still be taken; the peer's reset ends them.
    for (int i = 0; i < 1000; ++i) {
      pair.Client->WriteBuffer(block.data(), block.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "writes to a closed peer kept succeeding";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.LastError, 10054);
    EXPECT_EQ(e.Message(), "Socket Error # 10054\r\nAn existing connection was forcibly closed by the remote host.");
  }
}

TEST(Socket, RefusedConnectionRaisesTheSocketError) {
  int32_t port;
  {
    TTcpListener gone;
    port = gone.Port();
  }
  TTcpClient client;
  client.Host = "127.0.0.1";
  client.Port = port;
  try {
    client.Connect();
    FAIL() << "connected to a closed port";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.LastError, 10061);
    EXPECT_EQ(e.Message(),
              "Socket Error # 10061\r\nNo connection could be made because the target machine actively refused it.");
  }
  EXPECT_FALSE(client.Connected());
}

TEST(Socket, NotConnectedClientRefusesToSendOrRead) {
  TTcpClient client;
  char byte = 0;
  EXPECT_EQ(testutil::ExceptionText<ESocketError>([&] { client.WriteBuffer(&byte, 1); }).substr(0, 20),
            "Socket Error # 10057");
  EXPECT_THROW(client.ReadBuffer(&byte, 1, 10), ESocketError);
}

TEST(Socket, AcceptWaitsAtMostItsTimeout) {
  TTcpListener listener;
  EXPECT_EQ(listener.Accept(20), nullptr);
  EXPECT_FALSE(listener.Stopped());
}

TEST(Socket, StopEndsAWaitingAccept) {
  TTcpListener listener;
  std::unique_ptr<TTcpConnection> accepted = std::make_unique<TTcpConnection>();
  std::thread waiter([&] { accepted = listener.Accept(-1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  listener.Stop();
  waiter.join();
  EXPECT_EQ(accepted, nullptr);
  EXPECT_TRUE(listener.Stopped());
  EXPECT_EQ(listener.Accept(-1), nullptr);
}

TEST(Socket, ListenerOnAnIPv6Loopback) {
  std::unique_ptr<TTcpListener> listener;
  try {
    listener = std::make_unique<TTcpListener>(0, "::1");
  } catch (const ESocketError&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  TTcpClient client;
  client.Host = "::1";
  client.Port = listener->Port();
  client.Connect();
  auto server = listener->Accept(5000);
  ASSERT_NE(server, nullptr);
  client.WriteBuffer("6", 1);
  char byte = 0;
  server->ReadBuffer(&byte, 1, 5000);
  EXPECT_EQ(byte, '6');
}

TEST(Socket, AcceptWithoutDescriptorsReportsTheFailureWhenAsked) {
  EXPECT_EQ(testutil::RunChild("AcceptWithoutDescriptors"), 0);
}

// A peer that trickles its bytes keeps every single read short of its time-out
// but not the whole read past the deadline.
TEST(Socket, DeadlineBoundsAWholeReadHoweverThePeerTrickles) {
  TPair pair;
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    const char byte = 'x';
    while (!done) {
      try {
        pair.Client->WriteBuffer(&byte, 1);
      } catch (const Exception&) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  pair.Server->SetDeadline(300);
  char buffer[100];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(pair.Server->ReadBuffer(buffer, sizeof buffer, 1000), EReadTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  done = true;
  trickler.join();
}

TEST(Socket, ShutdownFromAnotherThreadEndsAWaitingRead) {
  TPair pair;
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pair.Server->Shutdown();
  });
  char byte;
  EXPECT_ANY_THROW(pair.Server->ReadBuffer(&byte, 1, 10000));
  closer.join();
}

TEST(Socket, PeerPortIsTheClientsOwnPort) {
  TPair pair;
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ASSERT_EQ(::getsockname(pair.Client->Handle(), reinterpret_cast<sockaddr*>(&local), &size), 0);
  EXPECT_EQ(pair.Server->PeerPort(), ntohs(local.sin_port));
}
