// An import through the provider whose connection breaks once its commit was
// asked for: qbrepo finds out in a new session whether the dump was stored,
// and says so with its exit code.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "DOCall.h"
#include "QbrepoFixture.h"
#include "Socket.h"
#include "SuperStream.h"
#include "TestUtil.h"
#include "uBaseObjects.h"
#include "uIndy.h"

namespace {

using qbrepotest::TResult;

// The storage's CommitTransaction (docs/remote-calls.md); no other interface
// that the provider serves has a method of that number.
constexpr int32_t kCommitMethod = 14;
// How long the relay waits for a frame: qbrepo and the provider answer at once.
constexpr int32_t kFrameWaitMs = 30000;

bool IsCommit(TObjStream& request) {
  try {
    const TQbDORequest decoded = QbReadDORequest(request);
    return decoded.Code == QbDORequestCall && decoded.Method == kCommitMethod;
  } catch (...) {
    return false;
  }
}

// Stands between qbrepo and the provider, one connection after the other,
// and passes every request and its reply on, except at the first commit: it
// passes the commit on and keeps its reply back (the provider committed), or
// keeps the commit itself back (the provider never sees it). Then atBreak
// runs, and both sides of that connection close.
class TCommitBreaker {
public:
  TCommitBreaker(int32_t providerPort, bool passCommit, std::function<void()> atBreak)
      : FProviderPort(providerPort), FPassCommit(passCommit), FAtBreak(std::move(atBreak)),
        FThread([this] { Serve(); }) {}
  ~TCommitBreaker() {
    FListener.Stop();
    FThread.join();
  }
  TCommitBreaker(const TCommitBreaker&) = delete;
  TCommitBreaker& operator=(const TCommitBreaker&) = delete;

  int32_t Port() const { return FListener.Port(); }
  bool Broke() const { return FBroke; }

private:
  void Serve() {
    while (const std::unique_ptr<TTcpConnection> client = FListener.Accept()) {
      try {
        TTcpClient provider;
        provider.Host = "127.0.0.1";
        provider.Port = FProviderPort;
        provider.Connect();
        Relay(*client, provider);
      } catch (...) {
        // qbrepo ended its connection.
      }
    }
  }
  void Relay(TTcpConnection& client, TTcpConnection& provider) {
    for (;;) {
      TObjStream request(new TQbVariantStream, true, 0);
      int32_t bytes = 0;
      QbIndyRecvStream(&client, &request, bytes, kFrameWaitMs);
      const bool commit = !FBroke && IsCommit(request);
      if (commit && !FPassCommit) return Break();
      QbIndySendStream(&provider, &request, bytes, -1, 0, 0);
      TObjStream reply(new TQbVariantStream, true, 0);
      QbIndyRecvStream(&provider, &reply, bytes, kFrameWaitMs);
      if (commit) return Break();
      QbIndySendStream(&client, &reply, bytes, -1, 0, 0);
    }
  }
  void Break() {
    FBroke = true;
    FAtBreak();
  }

  TTcpListener FListener;
  const int32_t FProviderPort;
  const bool FPassCommit;
  const std::function<void()> FAtBreak;
  std::atomic<bool> FBroke{false};
  std::thread FThread;
};

// qbrepo's settings name the relay's port, the provider's its own: the
// provider reads a registry of its own.
class QbrepoRemoteImportTest : public qbrepotest::TQbrepoFixture {
protected:
  void SetUp() override {
    FProviderPort = testutil::FreePort();
    Settings("\"Port\"=\"" + std::to_string(FProviderPort) + "\"\r\n", "provider-registry");
  }
  // A case that failed on its way leaves no provider behind.
  void TearDown() override {
    if (FProvider != 0) StopProvider(SIGKILL);
  }
  // Starts the provider and waits until it says it listens, which it does
  // once its window shows.
  void StartProvider() {
    const std::string log = FDir / ("provider-" + std::to_string(++FStarts) + ".log");
    FProvider = testutil::StartProgram(
        {"/usr/bin/env", "QUORB_REGISTRY_DIR=" + FDir / "provider-registry", testutil::BinPath("qbprovider")},
        FDir.Path(), log);
    const auto said = [&] { return testutil::Exists(log) ? testutil::ReadFile(log) : std::string(); };
    for (int i = 0; i < 200 && said().find("listening on") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(said().find("listening on"), std::string::npos) << said();
  }
  void StopProvider(int signal) {
    kill(FProvider, signal);
    testutil::WaitChild(FProvider);
    FProvider = 0;
  }

  int32_t FProviderPort = 0;
  int FProvider = 0;
  int FStarts = 0;
  // The windows of the providers in the scratch, seen by this test's runs only.
  testutil::ScopedEnv FRuntime{"XDG_RUNTIME_DIR", FDir.Path()};
};

TEST_F(QbrepoRemoteImportTest, AnImportWhoseConnectionBreaksAtTheCommitTellsWhetherItWasStored) {
  const struct {
    const char* Name;
    bool Committed;
    bool Killed;
  } cases[] = {
      {"provider killed after it committed", true, true},
      {"connection broken after the provider committed", true, false},
      {"provider killed before the commit reached it", false, true},
      {"connection broken before the commit reached it", false, false},
  };
  const std::string dump = "qbrepo-export 1\nkey 1 \"\\\\\"\nkey 1 \"\\\\Imported\"\nvalue \"V\" int 7\n";
  testutil::WriteFile(FDir / "dump.txt", dump);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testutil::ScopedEnv storage("QUORB_STORAGE", FDir / (std::string(c.Name) + ".db"));
    StartProvider();
    TResult import;
    {
      // A killed provider is started again, as SELFREMOTE would, before the
      // connection closes.
      TCommitBreaker breaker(FProviderPort, c.Committed, [&] {
        if (!c.Killed) return;
        StopProvider(SIGKILL);
        StartProvider();
      });
      Settings("\"Port\"=\"" + std::to_string(breaker.Port()) + "\"\r\n");
      import = Run({"-SELFREMOTE", "import", "dump.txt"});
      EXPECT_TRUE(breaker.Broke());
    }
    StopProvider(SIGTERM);
    if (c.Committed) {
      EXPECT_EQ(import.Code, 0) << import.Err;
      EXPECT_NE(import.Err.find("the dump was stored"), std::string::npos) << import.Err;
      // The mark has told what it had to and is gone; whole dumps leave its
      // key out, so the dump comes back as it went in.
      EXPECT_EQ(Ok({"list", "0", "\\QbrepoImports"}), "");
      EXPECT_EQ(Ok({"export"}), dump);
      EXPECT_EQ(Ok({"export", "0", "\\QbrepoImports"}), "qbrepo-export 1\nkey 0 \"\\\\QbrepoImports\"\n");
    } else {
      EXPECT_EQ(import.Code, 1);
      EXPECT_NE(import.Err.find("the dump was not stored"), std::string::npos) << import.Err;
      EXPECT_EQ(Ok({"list", "0"}), "");
      EXPECT_EQ(Ok({"export"}), "qbrepo-export 1\n");
    }
  }
}

}  // namespace
