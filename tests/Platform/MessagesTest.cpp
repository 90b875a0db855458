/*
 * Exercises a Windows-style message layer between processes. Windows are registered by class,
 * found by class name, and reached through socket files in a per-user window folder. Child
 * processes started from this test binary act as peers that serve, crash, hang or run as another
 * user, while the test process sends, posts and copies blocks to them. The fixture gives each test
 * its own XDG_RUNTIME_DIR, so socket files never leak between tests. The window procedures record
 * calls in globals that SetUp clears.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Exception.h"
#include "Messages.h"
#include "TestUtil.h"

using namespace platform;

namespace {

// Private message numbers above WM_USER; PeerProc switches on all of them, HomeProc computes only
// kDouble.
constexpr UINT kAdd = WM_USER + 1;
constexpr UINT kCallBack = WM_USER + 2;
constexpr UINT kDouble = WM_USER + 3;
constexpr UINT kSender = WM_USER + 4;
constexpr UINT kQuit = WM_USER + 9;

// Set when PeerProc serves kQuit, so the MsgPeer loop ends right after that message.
bool gQuit = false;

// Both sides rebuild the block from its size alone, so a mismatch anywhere is detected; for
// example, byte 40 is 280 % 251 = 29.
std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7) % 251);
  return data;
}

LRESULT PeerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case kAdd:
      return static_cast<LRESULT>(wParam) + lParam;
    case kCallBack:
      // Calls back the sender while the sender still waits for this answer.
      return SendMessage(static_cast<HWND>(lParam), kDouble, wParam, 0) + 1;
    case WM_COPYDATA: {
      const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      // A null lpData with size 0 reads as empty, which equals Pattern(0).
      const std::string got(static_cast<const char*>(cds->lpData ? cds->lpData : ""), cds->cbData);
      if (got != Pattern(cds->cbData)) return -1;
      // Packs dwData into the high 32 bits and the size into the low ones, so one result checks
      // both: dwData 3 and size 52 give 0x300000034.
      return static_cast<LRESULT>((cds->dwData << 32) | cds->cbData);
    }
    case kSender:
      // Reports the pid of whichever process sent the current message.
      return MessageSenderProcess();
    case kQuit:
      gQuit = true;
      return 7;
    default:
      return DefWindowProc(window, message, wParam, lParam);
  }
}

std::vector<UINT> gHomeCalls;

LRESULT HomeProc(HWND, UINT message, WPARAM wParam, LPARAM) {
  gHomeCalls.push_back(static_cast<UINT>(wParam));
  return message == kDouble ? static_cast<LRESULT>(wParam) * 2 : 0;
}

// A second RegisterClass of a name fails, as ClassesAndWindowsOfThisProcess shows, so tests
// sharing this process register only if the class is absent.
void RegisterOnce(const char* name, WNDPROC proc) {
  WNDCLASS existing;
  if (!GetClassInfo(name, existing)) {
    ASSERT_TRUE(RegisterClass(WNDCLASS{name, proc}));
  }
}

// Polls up to 1000 times at 10 ms, about 10 s, for a child's window; 0 means none appeared.
HWND WaitForWindow(const std::string& className) {
  for (int i = 0; i < 1000; ++i) {
    if (HWND w = FindWindow(className)) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// Lists window-folder entries starting with prefix; files carry the class in upper case, e.g.
// TTESTPEER. for TTestPeer.
std::vector<std::string> SocketFiles(const std::string& prefix) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(WindowFolder()))
    if (e.path().filename().string().rfind(prefix, 0) == 0) files.push_back(e.path().string());
  return files;
}

}  // namespace

// Exits 0 only if a fresh process gets the same number for the name as the parent passed.
QUORB_TEST_CHILD(MsgNumber) { return RegisterWindowMessage(args.at(0)) == std::stoul(args.at(1)) ? 0 : 1; }

QUORB_TEST_CHILD(MsgPeer) {
  RegisterOnce("TTestPeer", PeerProc);
  const HWND window = CreateWindow("TTestPeer");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The 30 s deadline stops a child that never gets kQuit; it then exits 2.
  while (!gQuit && std::chrono::steady_clock::now() < deadline) {
    WaitForMessages(100);
    ProcessMessages();
  }
  DestroyWindow(window);
  return gQuit ? 0 : 2;
}

// Dies without closing its window, as a crashed program would.
QUORB_TEST_CHILD(MsgCrash) {
  RegisterOnce("TTestPeer", PeerProc);
  CreateWindow("TTestPeer");
  // _exit skips destructors and exit handlers, leaving the window's socket file behind for the
  // test to find.
  _exit(0);
}

// Holds a window but never services it.
QUORB_TEST_CHILD(MsgHung) {
  RegisterOnce("TTestPeer", PeerProc);
  CreateWindow("TTestPeer");
  // The socket stays open but is never serviced, so senders can only give up by timeout.
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}

// A window socket of another user that answers every request with 99.
QUORB_TEST_CHILD(MsgForeign) {
  char name[64];
  // Named like a window socket: class in upper case and a 16-digit hex handle with the pid in the
  // high half and 1 below, the same handle the test computes.
  std::snprintf(name, sizeof name, "/TFOREIGN.%016llX", static_cast<unsigned long long>(getpid()) << 32 | 1);
  const std::string path = WindowFolder() + name;
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
  // Binds while still privileged, then switches to a fixed other user id before listening, so
  // connecting senders see a peer of another user.
  if (setresuid(65534, 65534, 65534) != 0 || listen(fd, 8) != 0) return 4;
  for (;;) {
    const int c = accept(fd, nullptr, nullptr);
    MessageWire::TRequestHeader h;
    if (c >= 0 && recv(c, &h, sizeof h, MSG_WAITALL) == sizeof h) {
      // Any full request header gets result 99 with a done status, so a sender that accepted it
      // would report 99.
      const MessageWire::TReplyHeader reply {MessageWire::kReplyMagic, MessageWire::kStatusDone, 99};
      send(c, &reply, sizeof reply, MSG_NOSIGNAL);
    }
    if (c >= 0) close(c);
  }
}

class MessagesTest : public ::testing::Test {
protected:
  void SetUp() override {
    gHomeCalls.clear();
    gQuit = false;
  }
  testutil::ScratchDir FRuntime;
  // Members initialise in declaration order, so the scratch folder exists before the variable
  // points at it and outlives its restoration.
  testutil::ScopedEnv FEnv{"XDG_RUNTIME_DIR", FRuntime.Path()};
};

TEST_F(MessagesTest, RegisteredNumbersAgreeBetweenProcesses) {
  // A UTF-8 name shows the number depends only on the text, computed alike in a child process.
  for (const char* name : {"QbDbgViewer", "QbDbgClient", "x", "Žluťoučký kůň"}) {
    SCOPED_TRACE(name);
    const UINT number = RegisterWindowMessage(name);
    EXPECT_GE(number, 0xC000u);
    EXPECT_LE(number, 0xFFFFu);
    EXPECT_EQ(0, testutil::RunChild("MsgNumber", {name, std::to_string(number)}));
  }
  EXPECT_EQ(RegisterWindowMessage("QbDbgViewer"), RegisterWindowMessage("QBDBGVIEWER"));
  EXPECT_NE(RegisterWindowMessage("QbDbgViewer"), RegisterWindowMessage("QbDbgClient"));
}

TEST_F(MessagesTest, SendReachesAnotherProcessAndCarriesBlocks) {
  const int pid = testutil::StartChild("MsgPeer");
  // The lower-case class name shows that FindWindow ignores case.
  const HWND peer = WaitForWindow("ttestpeer");
  ASSERT_NE(0u, peer);
  // The handle's high 32 bits hold the owning pid, which must be the child's.
  EXPECT_NE(static_cast<HWND>(getpid()), peer >> 32);
  EXPECT_TRUE(IsWindow(peer));

  EXPECT_EQ(12, SendMessage(peer, kAdd, 5, 7));
  EXPECT_EQ(-3, SendMessage(peer, kAdd, 5, -8));
  EXPECT_EQ(getpid(), SendMessage(peer, kSender, 0, 0));
  // The last size is far above a socket buffer, so the send goes out in pieces.
  for (std::uint32_t size : {0u, 1u, 52u, 300000u}) {
    SCOPED_TRACE(size);
    std::string data = Pattern(size);
    // The fields are dwData, cbData and lpData; size 0 covers the empty block.
    COPYDATASTRUCT cds {3, size, data.data()};
    EXPECT_EQ(static_cast<LRESULT>((std::uint64_t{3} << 32) | size),
              SendMessage(peer, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)));
  }
  std::string big(16, 'x');
  COPYDATASTRUCT tooLong {0, MaxCopyDataSize + 1, big.data()};
  LRESULT result = 0;
  // One byte over MaxCopyDataSize makes the send fail, and it returns false.
  EXPECT_FALSE(SendMessageTimeout(peer, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&tooLong), 1000, &result));

  // Posting discards the child's 7; the child then leaves its loop, destroys its window and exits,
  // after which the handle is dead and sends give 0.
  ASSERT_TRUE(PostMessage(peer, kQuit, 0, 0));
  EXPECT_EQ(0, testutil::WaitChild(pid));
  EXPECT_EQ(0u, FindWindow("TTestPeer"));
  EXPECT_FALSE(IsWindow(peer));
  EXPECT_EQ(0, SendMessage(peer, kAdd, 1, 1));
}

TEST_F(MessagesTest, SenderServesItsOwnWindowsWhileWaiting) {
  RegisterOnce("TTestHome", HomeProc);
  const HWND home = CreateWindow("TTestHome");
  const int pid = testutil::StartChild("MsgPeer");
  const HWND peer = WaitForWindow("TTestPeer");
  ASSERT_NE(0u, peer);

  // While this process waits, the peer sends kDouble with 20 to home, which must be served during
  // the wait: 20 doubled is 40, and the peer adds 1.
  EXPECT_EQ(41, SendMessage(peer, kCallBack, 20, static_cast<LPARAM>(home)));
  EXPECT_EQ(std::vector<UINT>{20}, gHomeCalls);

  // Sent rather than posted, so the reply 7 confirms the child served kQuit.
  EXPECT_EQ(7, SendMessage(peer, kQuit, 0, 0));
  EXPECT_EQ(0, testutil::WaitChild(pid));
  DestroyWindow(home);
}

TEST_F(MessagesTest, WindowOfDeadProcessIsNotFoundAndLeavesNothingBehind) {
  ASSERT_EQ(0, testutil::RunChild("MsgCrash"));
  const auto stale = SocketFiles("TTESTPEER.");
  ASSERT_EQ(1u, stale.size());
  // The file name ends in the hex handle, parsed back here.
  const HWND dead = std::stoull(stale[0].substr(stale[0].rfind('.') + 1), nullptr, 16);

  EXPECT_FALSE(IsWindow(dead));
  EXPECT_EQ(0, SendMessage(dead, kAdd, 1, 2));
  EXPECT_EQ(0u, FindWindow("TTestPeer"));
  // Probing the dead window left no socket file behind.
  EXPECT_TRUE(SocketFiles("TTESTPEER.").empty());

  // A fresh peer of the same class registers and answers after the cleanup.
  const int pid = testutil::StartChild("MsgPeer");
  const HWND peer = WaitForWindow("TTestPeer");
  ASSERT_NE(0u, peer);
  EXPECT_EQ(3, SendMessage(peer, kAdd, 1, 2));
  EXPECT_EQ(7, SendMessage(peer, kQuit, 0, 0));
  EXPECT_EQ(0, testutil::WaitChild(pid));
}

TEST_F(MessagesTest, HungPeerDoesNotHangTheSender) {
  const int pid = testutil::StartChild("MsgHung");
  const HWND peer = WaitForWindow("TTestPeer");
  ASSERT_NE(0u, peer);
  LRESULT result = 55;
  EXPECT_FALSE(SendMessageTimeout(peer, kAdd, 1, 2, 300, &result));
  // The hung peer never answers, so the call fails after 300 ms and leaves result at 55.
  EXPECT_EQ(55, result);
  kill(pid, SIGKILL);
  testutil::WaitChild(pid);
  EXPECT_EQ(0u, FindWindow("TTestPeer"));
}

TEST_F(MessagesTest, PostedMessagesWaitForTheEventLoop) {
  RegisterOnce("TTestHome", HomeProc);
  const HWND home = CreateWindow("TTestHome");
  // Drains anything queued so that the message fd starts unreadable.
  ProcessMessages();
  pollfd fd {MessageFd(), POLLIN, 0};
  EXPECT_EQ(0, poll(&fd, 1, 0));

  // Posting only queues: nothing is dispatched yet, but MessageFd turns readable so an outside
  // poll loop can wake.
  for (WPARAM i : {1u, 2u, 3u}) ASSERT_TRUE(PostMessage(home, WM_USER, i, 0));
  EXPECT_TRUE(gHomeCalls.empty());
  EXPECT_EQ(1, poll(&fd, 1, 0));
  EXPECT_TRUE(WaitForMessages(0));
  // ProcessMessages returns how many it dispatched, here the three posts in order.
  EXPECT_EQ(3, ProcessMessages());
  EXPECT_EQ((std::vector<UINT>{1, 2, 3}), gHomeCalls);
  EXPECT_EQ(0, poll(&fd, 1, 0));

  EXPECT_EQ(8, SendMessage(home, kDouble, 4, 0));
  COPYDATASTRUCT cds {0, 0, nullptr};
  // Only sending carries a copy-data block; posting one fails.
  EXPECT_FALSE(PostMessage(home, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)));

  ASSERT_TRUE(PostMessage(home, WM_USER, 9, 0));
  DestroyWindow(home);
  // A message still queued when its window is destroyed is dropped, so 9 is never recorded.
  EXPECT_EQ(0, ProcessMessages());
  EXPECT_FALSE(PostMessage(home, WM_USER, 1, 0));
  EXPECT_EQ(0, SendMessage(home, kDouble, 4, 0));
  EXPECT_FALSE(IsWindow(home));
}

TEST_F(MessagesTest, ClassesAndWindowsOfThisProcess) {
  RegisterOnce("TTestHome", HomeProc);
  // Class names compare without case, so this registration fails even with another procedure.
  EXPECT_FALSE(RegisterClass(WNDCLASS{"ttesthome", PeerProc}));
  EXPECT_THROW(CreateWindow("TNoSuchClass"), EOSError);
  const HWND a = CreateWindow("TTestHome");
  const HWND b = CreateWindow("TTestHome");
  EXPECT_NE(a, b);
  EXPECT_EQ("TTestHome", GetWindowClassName(a));
  const HWND found = FindWindow("TTestHome");
  // With two windows of one class, FindWindow may return either.
  EXPECT_TRUE(found == a || found == b);
  DestroyWindow(a);
  EXPECT_EQ(b, FindWindow("TTestHome"));
  DestroyWindow(b);
  EXPECT_EQ(0u, FindWindow("TTestHome"));
}

// The window folder must be a real directory with mode 0700. A 0755 folder, a symlink or a plain
// file makes WindowFolder return "" and window creation throw. Once the path is free, the folder
// is created with 0700.
TEST_F(MessagesTest, FolderThatOthersCouldReachIsRefused) {
  const std::string folder = FRuntime / "quorb-windows";
  testutil::ScratchDir elsewhere;
  struct Case {
    const char* Name;
    std::function<void()> Prepare;
  };
  const Case cases[] = {
      {"group and others may enter", [&] { mkdir(folder.c_str(), 0755); chmod(folder.c_str(), 0755); }},
      {"symbolic link", [&] { std::filesystem::create_directory_symlink(elsewhere.Path(), folder); }},
      {"plain file", [&] { testutil::WriteFile(folder, "x"); }},
  };
  RegisterOnce("TTestHome", HomeProc);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(folder);
    c.Prepare();
    EXPECT_EQ("", WindowFolder());
    EXPECT_THROW(CreateWindow("TTestHome"), EOSError);
    EXPECT_EQ(0u, FindWindow("TTestHome"));
  }
  std::filesystem::remove_all(folder);
  EXPECT_EQ(folder, WindowFolder());
  struct stat st {};
  ASSERT_EQ(0, lstat(folder.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
}

// Raw headers go straight to the home window's socket. A well-formed kDouble of 21 must return 42,
// while each bad header must close the connection with no reply (recv gives 0) and no call.
TEST_F(MessagesTest, MalformedRequestsAreDroppedBeforeAnyAllocation) {
  RegisterOnce("TTestHome", HomeProc);
  const HWND home = CreateWindow("TTestHome");
  const std::string path = SocketFiles("TTESTHOME.").at(0);
  using namespace MessageWire;
  // Each bad case copies good and changes only the fields named in its label.
  const TRequestHeader good {kRequestMagic, kKindSend, home, kDouble, 0, 21, 0, 0, 0, 0};
  struct Case {
    const char* Name;
    TRequestHeader Header;
    bool Answered;
  };
  std::vector<Case> cases = {{"well formed", good, true}};
  cases.push_back({"announced length beyond the limit", good, false});
  cases.back().Header.HasCopyData = 1;
  cases.back().Header.Message = WM_COPYDATA;
  // An announced block size near 4 GiB, far above the limit, must get no answer.
  cases.back().Header.CopyDataSize = 0xFFFFFFF0u;
  cases.push_back({"wrong magic", good, false});
  cases.back().Header.Magic = 1;
  cases.push_back({"another window's handle", good, false});
  cases.back().Header.Target = home + 1;
  cases.push_back({"length without a block", good, false});
  cases.back().Header.CopyDataSize = 4;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    gHomeCalls.clear();
    const int client = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(static_cast<ssize_t>(sizeof c.Header), send(client, &c.Header, sizeof c.Header, 0));
    pollfd fd {client, POLLIN, 0};
    // This process serves home only inside ProcessMessages, so it pumps for up to about 5 s until
    // a reply or close makes the client readable.
    for (int i = 0; i < 500 && poll(&fd, 1, 0) == 0; ++i) {
      ProcessMessages();
      poll(&fd, 1, 10);
    }
    TReplyHeader reply {};
    const ssize_t n = recv(client, &reply, sizeof reply, MSG_WAITALL);
    close(client);
    if (c.Answered) {
      ASSERT_EQ(static_cast<ssize_t>(sizeof reply), n);
      EXPECT_EQ(42, reply.Result);
      EXPECT_EQ(std::vector<UINT>{21}, gHomeCalls);
    } else {
      EXPECT_EQ(0, n);
      EXPECT_TRUE(gHomeCalls.empty());
    }
  }
  DestroyWindow(home);
}

TEST_F(MessagesTest, PeerOfAnotherUserIsRefused) {
  // setresuid in the child needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs to start a process of another user";
  const int pid = testutil::StartChild("MsgForeign");
  // Same layout as the child's socket name: pid in the high half, 1 in the low.
  const HWND foreign = static_cast<HWND>(pid) << 32 | 1;
  // Waits until the other user's socket listens, without the layer's own probe,
  // which would take a socket that does not listen yet for a dead one.
  bool listening = false;
  for (int i = 0; i < 1000 && !listening; ++i) {
    const auto files = SocketFiles("TFOREIGN.");
    if (!files.empty()) {
      const int probe = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr {};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, files[0].c_str());
      listening = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      close(probe);
    }
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(listening);

  EXPECT_EQ(0u, FindWindow("TForeign"));
  LRESULT result = 0;
  // The send to the other user's socket must fail instead of returning the child's 99, and result
  // stays 0.
  EXPECT_FALSE(SendMessageTimeout(foreign, kAdd, 1, 2, 2000, &result));
  EXPECT_EQ(0, result);
  kill(pid, SIGKILL);
  testutil::WaitChild(pid);
}
