#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Exception.h"
#include "Messages.h"
#include "TestUtil.h"
#include "uDbgIntf.h"

namespace {

std::string ViewerPath() { return testutil::BinPath("qbdbgview"); }

// Runs a program with its output going to a file.
int RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& output) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::RunProgram(argv, "", output);
}

std::vector<std::vector<std::string>> Rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream l(line);
    for (std::string f; std::getline(l, f, '\t');) fields.push_back(f);
    if (fields.size() >= 5) rows.push_back(fields);
  }
  return rows;
}

class ViewerTest : public ::testing::Test {
protected:
  void SetUp() override {
    FEnv.emplace(testutil::ScopedEnv::Values{
        {"XDG_RUNTIME_DIR", FDir.Path()}, {"QUORB_REGISTRY_DIR", FDir.Path()}});
  }
  void TearDown() override {
    FEnv.reset();
    // A test may have moved this program's own channel into the scratch folder.
    QbEndDebugChannel();
    QbStartDebugChannel();
  }
  int StartViewer(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ViewerPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    const int pid = testutil::StartProgram(argv, "", Output());
    for (int i = 0; i < 1000 && !FindWindow("TfrmDebugger"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(0u, FindWindow("TfrmDebugger"));
    return pid;
  }
  int StopViewer(int pid) {
    kill(pid, SIGINT);
    return testutil::WaitChild(pid);
  }
  std::string Output() const { return FDir / "viewer.txt"; }
  // A copy of the viewer in a folder of the scratch whose QUORB.CFG has it log
  // the general debugger to bin/qbdbgview.dbg; its path.
  std::string ViewerWithLog() const {
    const std::string folder = FDir / "bin";
    std::filesystem::create_directory(folder);
    const std::string copy = folder + "/qbdbgview";
    std::filesystem::copy_file(ViewerPath(), copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    testutil::WriteFile(folder + "/QUORB.CFG",
                        "[DebuggerLog]\r\nEnabled=1\r\nApplications=qbdbgview\r\nSections=General\r\n");
    return copy;
  }

  testutil::ScratchDir FDir;
  std::optional<testutil::ScopedEnv> FEnv;
};

}  // namespace

TEST_F(ViewerTest, HelpAndUnknownOptions) {
  EXPECT_EQ(0, RunProgram(ViewerPath(), {"--help"}, Output()));
  const std::string help = testutil::ReadFile(Output());
  for (const char* option : {"--send", "--program", "--debugger", "--attach"}) EXPECT_NE(std::string::npos, help.find(option));
  EXPECT_EQ(2, RunProgram(ViewerPath(), {"--no-such-option"}, Output()));
  EXPECT_EQ(2, RunProgram(ViewerPath(), {"--send"}, Output()));
  // Help that cannot be written out is no success.
  EXPECT_EQ(1, testutil::RunProgram({ViewerPath(), "--help"}, "", "/dev/full", FDir / "errors.txt"));
  EXPECT_NE(std::string::npos, testutil::ReadFile(FDir / "errors.txt").find("qbdbgview: "));
}

TEST_F(ViewerTest, UnusableWindowFolderEndsTheViewerWithAMessage) {
  testutil::ScopedEnv runtime("XDG_RUNTIME_DIR", FDir / "missing");
  const std::string errors = FDir / "errors.txt";
  EXPECT_EQ(1, testutil::RunProgram({ViewerPath()}, "", Output(), errors));
  const std::string said = testutil::ReadFile(errors);
  EXPECT_NE(std::string::npos, said.find("qbdbgview: cannot open the viewer's window: ")) << said;
  // Sending needs no window of its own: there is just nobody to receive it.
  EXPECT_EQ(0, RunProgram(ViewerPath(), {"--send", "unheard"}, Output()));
}

TEST_F(ViewerTest, SentMessageShowsProgramSectionsAndText) {
  const int viewer = StartViewer({});
  EXPECT_EQ(0, RunProgram(ViewerPath(), {"--send", "hello world"}, FDir / "client.txt"));
  EXPECT_EQ(0, StopViewer(viewer));
  const auto rows = Rows(testutil::ReadFile(Output()));
  ASSERT_EQ(4u, rows.size()) << testutil::ReadFile(Output());
  const std::string program = ViewerPath();
  const std::vector<std::vector<std::string>> expected = {
      {program, "-", "Start", program},
      {program, "-", "Sections", "General=All nonspecific messages; uObjects=Object Manager"},
      {program, "General", "Err", "hello world"},
      {program, "-", "End", "signed off"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(std::regex_match(rows[i][0], std::regex("\\d\\d:\\d\\d:\\d\\d\\.\\d{3}"))) << rows[i][0];
    EXPECT_EQ(expected[i], std::vector<std::string>(rows[i].begin() + 1, rows[i].end()));
  }
}

TEST_F(ViewerTest, FiltersByProgramAndDebugger) {
  struct Case {
    std::vector<std::string> Args;
    bool ProgramShown;
    bool MessageShown;
  };
  const Case cases[] = {
      {{"--program", "QBDBGVIEW"}, true, true},
      {{"--program", "no-such-program"}, false, false},
      {{"--debugger", "uObjects"}, true, false},
      {{"--debugger", "uObjects;general"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args[0] + " " + c.Args[1]);
    const int viewer = StartViewer(c.Args);
    EXPECT_EQ(0, RunProgram(ViewerPath(), {"--send", "filtered"}, FDir / "client.txt"));
    EXPECT_EQ(0, StopViewer(viewer));
    const std::string out = testutil::ReadFile(Output());
    EXPECT_EQ(c.ProgramShown, out.find("\tStart\t") != std::string::npos) << out;
    EXPECT_EQ(c.MessageShown, out.find("\tErr\tfiltered") != std::string::npos) << out;
  }
}

TEST_F(ViewerTest, AttachesToRunningProgramAndSignsOffOnCtrlC) {
  // This test program becomes a client whose window lives in the scratch folder.
  QbEndDebugChannel();
  QbStartDebugChannel();
  TQbDebuggerChannel* channel = QbDebuggerChannel();
  TQbDebugger* general = QbGeneralDebugger();
  const int viewer = StartViewer({"--attach"});
  for (int i = 0; i < 1000 && !general->ViewerEnabled(); ++i) {
    WaitForMessages(10);
    ProcessMessages();
  }
  ASSERT_TRUE(channel->GetActive());
  ASSERT_TRUE(general->ViewerEnabled());
  general->SendError("from the test");

  kill(viewer, SIGINT);
  for (int i = 0; i < 1000 && channel->GetActive(); ++i) {
    WaitForMessages(10);
    ProcessMessages();
  }
  EXPECT_FALSE(channel->GetActive());
  EXPECT_EQ(0, testutil::WaitChild(viewer));
  const std::string out = testutil::ReadFile(Output());
  EXPECT_NE(std::string::npos, out.find(testutil::SelfPath() + "\t-\tAttach\tattached")) << out;
  EXPECT_NE(std::string::npos, out.find(testutil::SelfPath() + "\t#0\tErr\tfrom the test")) << out;
}

TEST_F(ViewerTest, SentMessageLandsInTheProgramsLog) {
  const std::string copy = ViewerWithLog();
  EXPECT_EQ(0, RunProgram(copy, {"--send", "logged text"}, FDir / "client.txt"));
  const std::string log = testutil::ReadFile(FDir / "bin/qbdbgview.dbg");
  EXPECT_TRUE(std::regex_search(log, std::regex("\r\n\\d\\d:\\d\\d:\\d\\d\\.\\d{3} Err: logged text\r\n"))) << log;
}

// A log that cannot take the message fails the send, naming the file and the
// system's reason, whether the message goes out at once (longer than the
// log's buffer) or waits in the buffer until the send ends. The file size
// limit stands in for a full disk: one block of 512 bytes holds the message on
// standard error but not the log's lines, and with its signal ignored the
// write fails with EFBIG.
TEST_F(ViewerTest, SendFailsNamingTheLogThatCannotBeWritten) {
  const std::string copy = ViewerWithLog();
  const std::string said = "qbdbgview: the message could not be written to the debug log: Cannot write file " +
                           FDir / "bin/qbdbgview.dbg" + ". " + SysErrorMessage(EFBIG) + "\n";
  for (const std::size_t length : {600, 2000}) {
    SCOPED_TRACE(length);
    const std::string errors = FDir / "errors.txt";
    EXPECT_EQ(1, testutil::RunProgram({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" --send \"$1\"", copy,
                                       std::string(length, 'x')},
                                      "", Output(), errors));
    EXPECT_EQ(said, testutil::ReadFile(errors));
  }
}
