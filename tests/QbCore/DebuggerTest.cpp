/*
 * Tests exercise the debug channel that sends debugger messages to a viewer window and to a log
 * file. A fake viewer runs in a child process of this test binary, registers the window class the
 * channel looks for and answers the channel's registered messages. It appends one line per event,
 * each received block in hex included, to a report file that the parent parses afterwards. The
 * DebuggerTest fixture gives each test a scratch folder for windows and registry, a settable tick
 * counter and a program name, and ends any channel before and after. Other cases check log
 * settings, reload timing, line formats, client window answers, list matching and block layout.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sys/stat.h>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Classes.h"
#include "DateTime.h"
#include "Messages.h"
#include "Registry.h"
#include "TestUtil.h"
#include "uDbgIntf.h"
#include "uError.h"
#include "uLogs.h"

using namespace platform;

namespace {

// ---- A viewer in a separate process that writes what it sees to a report ----

std::string gReport;
// The channel's client window, learned from the announcement; later requests from the viewer go
// back to it.
HWND gClient = 0;
// Set by signoff or by the detach handshake; ends the child's message loop.
bool gViewerDone = false;

// Opens, appends and closes the file for each line, so the parent can read finished lines while
// the child still runs.
void Report(const std::string& line) {
  std::ofstream(gReport, std::ios::app) << line << "\n";
}

// Two lowercase digits per byte, high half first: byte 0x3A becomes 3a.
std::string Hex(const void* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    const auto b = static_cast<const unsigned char*>(data)[i];
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// memcpy reads four bytes at any offset in native byte order without needing aligned access.
int32_t Int32At(const std::string& block, std::size_t offset) {
  int32_t v;
  std::memcpy(&v, block.data() + offset, 4);
  return v;
}

// Handles the channel's viewer message and WM_COPYDATA; the same message name yields the same
// number in both processes, as the client window test checks for the client message.
LRESULT FakeViewerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  const UINT clientMessage = RegisterWindowMessage("QbDbgClient");
  if (message == RegisterWindowMessage("QbDbgViewer")) {
    // wParam 1 is the announcement with the client's window in lParam; the viewer answers with
    // client message 1 carrying its own window and reports the result.
    if (wParam == 1) {
      gClient = static_cast<HWND>(lParam);
      Report("announce " + std::to_string(SendMessage(gClient, clientMessage, 1, static_cast<LPARAM>(window))));
    } else if (wParam == 2) {
      Report("signoff");
      gViewerDone = true;
    }
    return 0;
  }
  if (message == WM_COPYDATA) {
    const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    const std::string block(static_cast<const char*>(cds->lpData), cds->cbData);
    Report("block " + Hex(block.data(), block.size()));
    // The type sits at offset 8, the text length at 12, and the text starts at 44.
    const int32_t type = Int32At(block, 8);
    const std::string text = block.substr(44, static_cast<std::size_t>(Int32At(block, 12)));
    // On the sections block the viewer enables index 0 and also asks for index 99, which the
    // channel ignores; both answers are reported.
    if (type == dmtSections) {
      const LRESULT first = SendMessage(gClient, clientMessage, 4, 0);
      const LRESULT beyond = SendMessage(gClient, clientMessage, 4, 99);
      Report("enable " + std::to_string(first) + " " + std::to_string(beyond));
    }
    // Sending an error with the text detach is how the parent triggers this; the viewer then
    // detaches with client message 2.
    if (type == dmtError && text == "detach") {
      Report("detach " + std::to_string(SendMessage(gClient, clientMessage, 2, 0)));
      gViewerDone = true;
    }
    return 1;
  }
  return DefWindowProc(window, message, wParam, lParam);
}

// Reads two hex digits at a time; an odd digit at the end is dropped.
std::vector<uint8_t> Unhex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

struct TBlock {
  std::string Raw;
  int32_t Index, Type;
  std::string Text;
};

// Rebuilds each reported block from its hex and reads index, type and text at the same offsets the
// viewer uses.
std::vector<TBlock> Blocks(const std::vector<std::string>& lines) {
  std::vector<TBlock> blocks;
  for (const auto& line : lines) {
    if (line.rfind("block ", 0) != 0) continue;
    const auto bytes = Unhex(line.substr(6));
    TBlock b;
    b.Raw.assign(bytes.begin(), bytes.end());
    b.Index = Int32At(b.Raw, 4);
    b.Type = Int32At(b.Raw, 8);
    b.Text = b.Raw.substr(44, static_cast<std::size_t>(Int32At(b.Raw, 12)));
    blocks.push_back(b);
  }
  return blocks;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The tick count the channel sees; tests set it directly to move its clock.
uint32_t gTicks = 0;
uint32_t FakeTicks() { return gTicks; }

}  // namespace

// args[0] is the report path. The class name is the one the channel searches for and StartViewer
// waits on.
QUORB_TEST_CHILD(FakeViewer) {
  gReport = args.at(0);
  RegisterClass(WNDCLASS{"TfrmDebugger", FakeViewerProc});
  const HWND window = CreateWindow("TfrmDebugger");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!gViewerDone && std::chrono::steady_clock::now() < deadline) {
    WaitForMessages(50);
    ProcessMessages();
  }
  DestroyWindow(window);
  // Exit code 0 only if signoff or detach came within the 30 seconds, which WaitChild in the
  // parent checks.
  return gViewerDone ? 0 : 3;
}

// Leaves through exit() with the units started, as a program may.
QUORB_TEST_CHILD(ExitWithUnitsStarted) {
  // Returns 1 if no channel was made. The parent expects 5 and then an empty window folder, so the
  // channel must clean up on the exit() path.
  if (!QbDebuggerChannel()) return 1;
  std::exit(5);
}

// Every test runs with a fresh channel for a program SETUP.EXE in a scratch
// folder, with its own window folder, registry and clock.
class DebuggerTest : public ::testing::Test {
protected:
  // The environment is set before anything starts, so the channel, the registry and the window
  // folder all land in FDir.
  void SetUp() override {
    FEnv.emplace(testutil::ScopedEnv::Values{
        {"XDG_RUNTIME_DIR", FDir.Path()}, {"QUORB_REGISTRY_DIR", FDir.Path()}});
    gTicks = 0;
    // The previous tick source is kept so TearDown can put it back.
    FOldTicks = QbSetDebugTickSourceForTesting(FakeTicks);
    // Ends any channel already running so each test starts one under its own settings.
    QbEndDebugChannel();
    QbSetDebugExeNameForTesting(FDir / "SETUP.EXE");
  }
  // Undoes SetUp in reverse and starts a channel again once the environment is restored, so code
  // after the test has one as before.
  void TearDown() override {
    QbSetErrorForwarding(false);
    QbEndDebugChannel();
    QbSetDebugExeNameForTesting("");
    QbSetDebugTickSourceForTesting(FOldTicks);
    FEnv.reset();
    QbStartDebugChannel();
  }
  // Writes QUORB.CFG with the DebuggerLog section header, with CRLF line ends, in front of the
  // given lines.
  void WriteConfig(const std::string& section) { testutil::WriteFile(FDir / "QUORB.CFG", "[DebuggerLog]\r\n" + section); }
  std::string LogFile() const { return FDir / "SETUP.dbg"; }
  // Starts the viewer process and waits until its window is there.
  int StartViewer() {
    // Polls up to 1000 times 10 ms for the viewer's window before returning.
    const int pid = testutil::StartChild("FakeViewer", {Report()});
    for (int i = 0; i < 1000 && !FindWindow("TfrmDebugger"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(0u, FindWindow("TfrmDebugger"));
    return pid;
  }
  std::string Report() const { return FDir / "report.txt"; }

  testutil::ScratchDir FDir;
  std::optional<testutil::ScopedEnv> FEnv;
  TQbTickSource FOldTicks = nullptr;
};

// The viewer attaches while the first message is sent: the channel announces, the viewer answers,
// and the channel sends start-session and sections blocks before the error itself. Only General is
// enabled, so the objects debugger's message is dropped. After the detach handshake the channel is
// inactive and the last message is dropped too, leaving four blocks.
TEST_F(DebuggerTest, ViewerAttachesDuringTheAnnouncementAndReceivesTheWireFormat) {
  QbStartDebugChannel();
  auto objects = std::make_unique<TQbDebugger>("uObjects", "Object Manager");
  const int viewer = StartViewer();
  TQbDebugger* general = QbGeneralDebugger();

  const TDateTime before = Now();
  general->SendError("abc");
  const TDateTime after = Now();
  ASSERT_TRUE(QbDebuggerChannel()->GetActive());
  EXPECT_TRUE(general->ViewerEnabled());
  EXPECT_FALSE(objects->ViewerEnabled());
  objects->SendError("not wanted");
  general->SendError("detach");
  EXPECT_FALSE(QbDebuggerChannel()->GetActive());
  general->SendError("after detach");
  objects.reset();
  EXPECT_EQ(0, testutil::WaitChild(viewer));

  const auto lines = ReadLines(Report());
  EXPECT_EQ("announce 0", lines.at(0));
  EXPECT_TRUE(Contains(lines, "enable 0 0"));
  EXPECT_TRUE(Contains(lines, "detach 0"));
  const auto blocks = Blocks(lines);
  ASSERT_EQ(4u, blocks.size());
  // The session and sections blocks carry index -1; the sections text lists name=description per
  // line, General first.
  EXPECT_EQ(dmtStartSession, blocks[0].Type);
  EXPECT_EQ(-1, blocks[0].Index);
  EXPECT_EQ(FDir / "SETUP.EXE", blocks[0].Text);
  EXPECT_EQ(dmtSections, blocks[1].Type);
  EXPECT_EQ(-1, blocks[1].Index);
  EXPECT_EQ("General=All nonspecific messages\r\nuObjects=Object Manager\r\n", blocks[1].Text);

  const std::string& abc = blocks[2].Raw;
  // A 3-byte text with no data takes 44 header bytes, the text and 5 zero bytes: 44 + 3 + 5 = 52.
  // The time is a double at 16 that must fall between the two Now() readings.
  ASSERT_EQ(52u, abc.size());
  EXPECT_EQ(0, Int32At(abc, 0));
  EXPECT_EQ(0, blocks[2].Index);
  EXPECT_EQ(3, blocks[2].Type);
  EXPECT_EQ(3, Int32At(abc, 12));
  double sent;
  std::memcpy(&sent, abc.data() + 16, 8);
  EXPECT_GE(sent, before);
  EXPECT_LE(sent, after);
  // An empty data kind is 16 zero bytes at 24, with data size 0 at 40.
  EXPECT_EQ(std::string(16, '\0'), abc.substr(24, 16));
  EXPECT_EQ(0, Int32At(abc, 40));
  EXPECT_EQ("abc", abc.substr(44, 3));
  EXPECT_EQ(std::string(5, '\0'), abc.substr(47));
  EXPECT_EQ("detach", blocks[3].Text);
}

// Ending the channel sends the viewer signoff as its last event and leaves no channel behind.
TEST_F(DebuggerTest, EndOfTheProgramSignsOffWithoutTheGeneralDebuggersComplaint) {
  QbStartDebugChannel();
  const int viewer = StartViewer();
  QbGeneralDebugger()->SendError("abc");
  ASSERT_TRUE(QbDebuggerChannel()->GetActive());
  QbEndDebugChannel();
  EXPECT_EQ(0, testutil::WaitChild(viewer));
  const auto lines = ReadLines(Report());
  EXPECT_EQ("signoff", lines.back());
  // No block text may contain the general debugger's complaint.
  for (const auto& b : Blocks(lines)) EXPECT_EQ(std::string::npos, b.Text.find("Proboha"));
  EXPECT_EQ(nullptr, QbDebuggerChannel());
}

TEST_F(DebuggerTest, QbStartDebugLaunchesTheViewerNamedInTheRegistry) {
  QbStartDebugChannel();
  // Without a Viewer value in the registry, QbStartDebug starts nothing and the channel stays
  // inactive; the key itself already opens read-only.
  QbStartDebug();
  EXPECT_FALSE(QbDebuggerChannel()->GetActive());
  {
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\Kelvara a.s.\\Quorb\\Debug"));
    EXPECT_FALSE(reg.ValueExists("Viewer"));
    reg.CloseKey();
    ASSERT_TRUE(reg.OpenKey("\\Software\\Kelvara a.s.\\Quorb\\Debug", true));
    // The command line runs this test binary as the FakeViewer child with the report path, each
    // path in quotes.
    reg.WriteString("Viewer", "\"" + testutil::SelfPath() + "\" --child=FakeViewer \"" + Report() + "\"");
  }
  QbStartDebug();
  EXPECT_TRUE(QbDebuggerChannel()->GetActive());
  QbEndDebugChannel();
  std::vector<std::string> lines;
  // The launched viewer is not a tracked child, so the report is polled until signoff appears, up
  // to 1000 times 10 ms.
  for (int i = 0; i < 1000 && !Contains(lines, "signoff"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = ReadLines(Report());
  }
  EXPECT_EQ("announce 0", lines.at(0));
  EXPECT_EQ("signoff", lines.back());
}

TEST_F(DebuggerTest, ForwardedErrorsReachTheViewer) {
  QbStartDebugChannel();
  const int viewer = StartViewer();
  QbSetErrorForwarding(true);
  // With forwarding on, constructing a QbError sends its message to the viewer and adds it as the
  // last entry of the trace list.
  const QbError error(5000, 1);
  QbSetErrorForwarding(false);
  EXPECT_EQ(error.Message(), QbError::GetTraceList()->Strings(QbError::GetTraceList()->Count() - 1));
  QbEndDebugChannel();
  EXPECT_EQ(0, testutil::WaitChild(viewer));
  const auto blocks = Blocks(ReadLines(Report()));
  // Start-session and sections come first, so the error is the third block.
  ASSERT_EQ(3u, blocks.size());
  EXPECT_EQ(dmtError, blocks[2].Type);
  EXPECT_EQ(error.Message(), blocks[2].Text);
}

// Drives the client window directly. Message 4 sets the viewer flag of the section at lParam and 5
// clears it, while any other index, such as 99, 1 or -1, leaves the General flag as it was. wParam
// 3 and 0 answer 1 without changing the flag.
TEST_F(DebuggerTest, ClientWindowProcedureAnswersAndIgnoresUnknownIndexes) {
  QbStartDebugChannel();
  TQbDebuggerChannel* channel = QbDebuggerChannel();
  TQbDebugger* general = QbGeneralDebugger();
  const HWND client = channel->ClientWindow();
  const UINT cm = QbClientMessage();
  EXPECT_EQ(RegisterWindowMessage("QbDbgClient"), cm);
  struct Case {
    WPARAM W;
    LPARAM L;
    LRESULT Answer;
    bool Flag;
  };
  const Case cases[] = {{4, 0, 0, true}, {4, 99, 0, true}, {5, 1, 0, true}, {5, -1, 0, true},
                        {3, 0, 1, true}, {5, 0, 0, false}, {4, 1, 0, false}, {0, 0, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "wParam " << c.W << " lParam " << c.L);
    EXPECT_EQ(c.Answer, SendMessage(client, cm, c.W, c.L));
    EXPECT_EQ(c.Flag, general->ViewerEnabled());
  }
  // wParam 1 records lParam as the viewer window, and wParam 2 deactivates the channel.
  EXPECT_EQ(0, SendMessage(client, cm, 1, 12345));
  EXPECT_EQ(12345u, channel->ViewerWindow());
  EXPECT_EQ(0, SendMessage(client, cm, 2, 0));
  EXPECT_FALSE(channel->GetActive());
}

// Each case writes or omits QUORB.CFG, names the program and checks whether an error reaches its
// log. Enabled accepts 1 and 0x1 but not True. Program names compare without case; a name without
// extension matches the same name with .EXE, but one with another extension does not.
TEST_F(DebuggerTest, LogSettingsCases) {
  struct Case {
    const char* Name;
    const char* Config;  // nullptr: no QUORB.CFG
    const char* Exe;
    bool Logged;
  };
  const Case cases[] = {
      {"no file", nullptr, "SETUP.EXE", false},
      {"all programs", "Enabled=1\r\nApplications=*\r\nSections=General\r\n", "SETUP.EXE", true},
      {"hexadecimal switch", "Enabled=0x1\r\nApplications=*\r\nSections=General\r\n", "SETUP.EXE", true},
      {"Enabled as a word", "Enabled=True\r\nApplications=*\r\nSections=General\r\n", "SETUP.EXE", false},
      {"list in another case", "Enabled=1\r\nApplications=SETUP.EXE;INSTALL.EXE\r\nSections=*\r\n", "setup.exe", true},
      {"second in the list", "Enabled=1\r\nApplications=SETUP.EXE;INSTALL.EXE\r\nSections=*\r\n", "Install.Exe", true},
      {"program not listed", "Enabled=1\r\nApplications=SETUP.EXE;INSTALL.EXE\r\nSections=*\r\n", "OTHER.EXE", false},
      {"section not listed", "Enabled=1\r\nApplications=*\r\nSections=uObjects\r\n", "SETUP.EXE", false},
      {"Windows name of a program without extension", "Enabled=1\r\nApplications=DEPLOY.EXE\r\nSections=*\r\n",
       "Deploy", true},
      {"Windows name in lower case", "Enabled=1\r\nApplications=x;deploy.exe\r\nSections=*\r\n", "Deploy", true},
      {"Windows name of another program", "Enabled=1\r\nApplications=DEPLOY.EXE\r\nSections=*\r\n", "Other",
       false},
      {"program with another extension", "Enabled=1\r\nApplications=DEPLOY.EXE\r\nSections=*\r\n", "Deploy.sh",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::remove((FDir / "QUORB.CFG").c_str());
    if (c.Config) WriteConfig(c.Config);
    const std::string exe = FDir / c.Exe;
    // The log is named after the program without its last extension, so Install.Exe logs to
    // Install.dbg.
    const std::string log = exe.substr(0, exe.rfind('.')) + ".dbg";
    std::remove(log.c_str());
    QbSetDebugExeNameForTesting(exe);
    gTicks = 50000;
    QbStartDebugChannel();
    QbGeneralDebugger()->SendError("text");
    QbEndDebugChannel();
    // A program left out either gets no log or one without the error line.
    if (!c.Logged) {
      const bool exists = testutil::Exists(log);
      EXPECT_TRUE(!exists || testutil::ReadFile(log).find("Err: text") == std::string::npos);
      continue;
    }
    const std::string content = testutil::ReadFile(log);
    // The log must hold exactly three timestamped lines, from start to stop.
    EXPECT_TRUE(std::regex_match(content, std::regex("\\d\\d:\\d\\d:\\d\\d\\.\\d{3} Log started\\.\r\n"
                                                     "\\d\\d:\\d\\d:\\d\\d\\.\\d{3} Err: text\r\n"
                                                     "\\d\\d:\\d\\d:\\d\\d\\.\\d{3} Log stopped\\.\r\n")))
        << content;
  }
}

// Settings are read at the first message, then again only once more than 10000 ticks have passed
// since the last read.
TEST_F(DebuggerTest, SettingsAreReadAgainOnlyAfterTenSeconds) {
  gTicks = 20000;
  QbStartDebugChannel();
  TQbDebugger* general = QbGeneralDebugger();
  general->SendError("no file yet");
  // Without QUORB.CFG no log file is made, even though the settings report Enabled.
  EXPECT_EQ(20000u, QbDebuggerLogSettings().LastReload);
  EXPECT_FALSE(testutil::Exists(LogFile()));
  EXPECT_TRUE(QbDebuggerLogSettings().Enabled);

  WriteConfig("Enabled=1\r\nApplications=*\r\nSections=General\r\nMaxSize=100000\r\n");
  // Exactly 10000 ticks after the last read is not enough, so the new file is not yet seen.
  gTicks += 10000;
  general->SendError("ten seconds are not more than ten");
  EXPECT_EQ(nullptr, QbApplicationLogObject());
  // One tick more and the file is read, creating the log with its MaxSize.
  gTicks += 1;
  general->SendError("now");
  ASSERT_NE(nullptr, QbApplicationLogObject());
  EXPECT_EQ(100000, QbApplicationLogObject()->GetOutput()->MaxSize());

  // A new limit reaches only a log created after it.
  WriteConfig("Enabled=1\r\nApplications=*\r\nSections=General\r\nMaxSize=200\r\n");
  // This reload reads MaxSize 200 but keeps the existing log and its 100000 limit. The earlier
  // message was sent before any log existed, so only now is in the file.
  gTicks += 10001;
  general->SendError("still the old limit");
  EXPECT_EQ(100000, QbApplicationLogObject()->GetOutput()->MaxSize());
  const std::string flushed = testutil::ReadFile(LogFile());
  EXPECT_NE(std::string::npos, flushed.find(" Err: now\r\n"));
  EXPECT_EQ(std::string::npos, flushed.find("ten seconds"));

  // A counter that wrapped restarts the interval instead of reading at once.
  gTicks = 5;
  // Ticks now below the last read restart the interval, so this file is not read at once and the
  // log stays.
  WriteConfig("Enabled=0\r\n");
  general->SendError("after wrap");
  EXPECT_NE(nullptr, QbApplicationLogObject());
  // A full interval later the file is read, switches logging off, and the log goes.
  gTicks += 10001;
  general->SendError("switched off");
  EXPECT_EQ(nullptr, QbApplicationLogObject());

  // Switched off, the file is no longer read while the program runs...
  WriteConfig("Enabled=1\r\nApplications=*\r\nSections=General\r\nMaxSize=200\r\n");
  gTicks += 20000;
  general->SendError("stays off");
  EXPECT_EQ(nullptr, QbApplicationLogObject());
  // ...but an explicit reload makes a new log with the new limit.
  ReloadDebuggerLogParams();
  ASSERT_NE(nullptr, QbApplicationLogObject());
  EXPECT_EQ(200, QbApplicationLogObject()->GetOutput()->MaxSize());
}

// Each message type maps to a prefix: 9, 14 and 15 are not logged, and 0 or an unknown 42 give ?:.
// Data of the text kind is written as its own line after the message, while data of the empty kind
// is not.
TEST_F(DebuggerTest, MessageTypesBecomeLogLines) {
  WriteConfig("Enabled=1\r\nApplications=*\r\nSections=*\r\n");
  QbStartDebugChannel();
  TQbDebugger* general = QbGeneralDebugger();
  struct Case {
    int32_t Type;
    const char* Line;  // nullptr: not logged
  };
  const Case cases[] = {{1, "t"},       {2, "Warn: t"}, {3, "Err: t"},  {4, "CP: t"},    {5, "t"},
                        {6, "> t"},     {7, "< t"},     {8, "---"},     {9, nullptr},    {10, "Obj: t"},
                        {11, "Strm: t"}, {12, "SL: t"}, {13, "Prop: t"}, {14, nullptr}, {15, nullptr},
                        {0, "?: t"},    {42, "?: t"}};
  for (const Case& c : cases) {
    TQbDebugMessageDesc m;
    m.MessageType = c.Type;
    m.Text = "t";
    general->Send(m);
  }
  const char data[] = "DATA!";
  TQbDebugMessageDesc withData;
  withData.MessageType = 1;
  withData.Text = "with data";
  withData.DataKind = QbDebugDataKindText;
  withData.DataSize = 5;
  withData.Data = data;
  general->Send(withData);
  withData.DataKind = GUID_NULL;
  withData.Text = "plain data";
  general->Send(withData);
  QbEndDebugChannel();

  std::string expected = "Log started.\r\n";
  for (const Case& c : cases)
    if (c.Line) expected += std::string(c.Line) + "\r\n";
  expected += "with data\r\nDATA\r\nplain data\r\nLog stopped.\r\n";
  std::string content = testutil::ReadFile(LogFile());
  // Strips the time at the start of each line so only the text is compared.
  content = std::regex_replace(content, std::regex("(^|\n)\\d\\d:\\d\\d:\\d\\d\\.\\d{3} "), "$1");
  EXPECT_EQ(expected, content);
}

// General is not in Sections, so it reaches the log only while its viewer flag for index 0 is set
// by message 4, until message 5 clears it.
TEST_F(DebuggerTest, ViewerFlagDecidesLoggingOfSectionsNotListed) {
  WriteConfig("Enabled=1\r\nApplications=*\r\nSections=uObjects\r\n");
  gTicks = 50000;
  QbStartDebugChannel();
  TQbDebugger* general = QbGeneralDebugger();
  const HWND client = QbDebuggerChannel()->ClientWindow();
  general->SendError("hidden");
  SendMessage(client, QbClientMessage(), 4, 0);
  general->SendError("shown");
  SendMessage(client, QbClientMessage(), 5, 0);
  general->SendError("hidden again");
  QbEndDebugChannel();
  const std::string content = testutil::ReadFile(LogFile());
  EXPECT_EQ(std::string::npos, content.find("hidden"));
  EXPECT_NE(std::string::npos, content.find("Err: shown"));
}

// SetUp ended the channel, so this debugger has none to check against.
TEST_F(DebuggerTest, ChannelCheckWithoutChannelRaises) {
  TQbDebugger orphan("Orphan", "no channel");
  EXPECT_THROW(orphan.CheckEnabled(), Exception);
  try {
    orphan.CheckEnabledForInteractiveDebugger();
  } catch (const Exception& e) {
    EXPECT_EQ("errDebuggerChannelNotAAssigned", e.Message());
  }
}

// Either failure must cost only the channel: starting writes one line to stderr, the general
// debugger still exists and logs to the file, and QbStartDebug still returns normally.
TEST_F(DebuggerTest, UnusableWindowFolderLeavesTheChannelOutAndTheLogWorking) {
  const struct {
    const char* Name;
    bool OpenFolder;  // false: XDG_RUNTIME_DIR names a folder that does not exist
  } cases[] = {{"missing runtime folder", false}, {"window folder open to everybody", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testutil::ScratchDir runtime;
    std::string folder = runtime / "missing";
    if (c.OpenFolder) {
      folder = runtime.Path();
      // mkdir's mode is reduced by the umask, so chmod sets 0777 explicitly to make the folder
      // writable by everybody.
      ASSERT_EQ(0, mkdir((runtime / "quorb-windows").c_str(), 0700));
      ASSERT_EQ(0, chmod((runtime / "quorb-windows").c_str(), 0777));
    }
    testutil::ScopedEnv env("XDG_RUNTIME_DIR", folder);
    WriteConfig("Enabled=1\r\nApplications=*\r\nSections=General\r\n");
    std::remove(LogFile().c_str());
    gTicks = 50000;
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(QbStartDebugChannel());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nullptr, QbDebuggerChannel());
    ASSERT_NE(nullptr, QbGeneralDebugger());
    EXPECT_NO_THROW(QbGeneralDebugger()->SendError("still logged"));
    EXPECT_NO_THROW(QbStartDebug());
    QbEndDebugChannel();
    EXPECT_EQ(1, std::count(said.begin(), said.end(), '\n')) << said;
    EXPECT_EQ(0u, said.find("SETUP.EXE: no debugger channel (its window cannot be made): ")) << said;
    EXPECT_NE(std::string::npos, testutil::ReadFile(LogFile()).find("Err: still logged"));
  }
}

// The child ends through exit(); afterwards the window folder in FDir must hold no entry.
TEST_F(DebuggerTest, ExitWithUnitsStartedEndsTheChannelCleanly) {
  ASSERT_EQ(5, testutil::RunChild("ExitWithUnitsStarted"));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(FDir / "quorb-windows"))
    left.push_back(entry.path().filename());
  EXPECT_TRUE(left.empty()) << left.front();
}

// Entries split at semicolons or commas and compare without case, non-ASCII letters included. An
// empty list matches nothing; * with spaces around it matches everything, but ** does not. As the
// cases show, an item matches an entry that ends with it, such as eral in General, but not one
// that only begins with it. A space after an entry stops a match, while one before it does not.
TEST_F(DebuggerTest, IsItemInListCases) {
  struct Case {
    const char* Item;
    const char* List;
    bool Result;
  };
  const Case cases[] = {
      {"SETUP.EXE", "SETUP.EXE;INSTALL.EXE", true}, {"install.exe", "SETUP.EXE;INSTALL.EXE", true},
      {"General", "general,uObjects", true},        {"uObjects", "general,uObjects", true},
      {"General", "", false},                       {"General", " * ", true},
      {"General", "**", false},                     {"General", "uObjects", false},
      {"Gen", "General", false},                    {"eral", "General", true},
      {"uObjects", "General, uObjects", true},      {"General", "General ,uObjects", false},
      {"čáp", "ČÁP;x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Item) + " in '" + c.List + "'");
    EXPECT_EQ(c.Result, IsItemInList(c.Item, c.List));
  }
}

// With no data a 3-byte text gives 52 bytes, and 4 binary bytes make 56. The data follows the text
// at 44 + 3 = 47, then 5 zero bytes close the block; the index, time, data kind and size sit at 4,
// 16, 24 and 40.
TEST_F(DebuggerTest, BlockLayout) {
  TQbDebugMessageDesc m;
  m.MessageType = 3;
  m.Text = "abc";
  EXPECT_EQ(52u, QbBuildDebugBlock(0, m, 1.5).size());
  const char data[] = {1, 2, 3, 4};
  m.DataKind = QbDebugDataKindBinary;
  m.DataSize = 4;
  m.Data = data;
  const std::string block = QbBuildDebugBlock(-1, m, 45000.25);
  ASSERT_EQ(56u, block.size());
  EXPECT_EQ(-1, Int32At(block, 4));
  EXPECT_EQ(4, Int32At(block, 40));
  EXPECT_EQ(0, std::memcmp(&QbDebugDataKindBinary, block.data() + 24, 16));
  EXPECT_EQ(std::string(data, 4), block.substr(47, 4));
  EXPECT_EQ(std::string(5, '\0'), block.substr(51));
  double t;
  std::memcpy(&t, block.data() + 16, 8);
  EXPECT_EQ(45000.25, t);
}
