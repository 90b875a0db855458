/*
 * Tests the process helpers: the Windows-style quoting rules of SplitCommandLine, CreateProcess
 * with a command line and working folder, waiting and collecting children, the configurable reboot
 * command, and service queries. The children are either this test binary run as --child=WriteArgs
 * or small shell scripts written into a scratch folder. Each child writes what it saw to a file
 * that the test then reads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Process.h"
#include "TestUtil.h"

using namespace platform;

using testutil::ReadFile;
using testutil::ScratchDir;
using testutil::WriteFile;

namespace {

using Args = std::vector<std::string>;

// Adds no escaping, so spaces in a path stay one argument only while the path holds no quote.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// The shebang and mode 0755 let exec run the file directly.
void WriteScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), 0755);
}

}  // namespace

// For the three-backslash case the line holds a\\\"b: 2n+1 with n = 1 gives one backslash and a
// literal quote, so the argument is a\"b.
TEST(SplitCommandLineTest, PlatformRules) {
  struct Case {
    const char* Line;
    Args Expected;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"prog", {"prog"}},
      {"  prog   a\tb  ", {"prog", "a", "b"}},
      {"\"C:\\Program Files\\x.exe\" /Q", {"C:\\Program Files\\x.exe", "/Q"}},
      {"\"/tmp/dir\\\" x", {"/tmp/dir\\", "x"}},           // program name: backslashes plain
      {"p \"a b\" c", {"p", "a b", "c"}},
      {"p a\"b c\"d", {"p", "ab cd"}},
      {"p \"\"", {"p", ""}},
      {"p \"\" x", {"p", "", "x"}},
      {"p a\\\\b", {"p", "a\\\\b"}},                        // backslashes not before a quote
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},                    // 2n+1 backslashes: literal quote
      {"p \"a\\\\\" b", {"p", "a\\", "b"}},                 // 2n backslashes: n and a closing quote
      {"p \\\"a\\\"", {"p", "\"a\""}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},                      // "" inside quotes
      {"p \"unterminated arg", {"p", "unterminated arg"}},
      {"p \"C:\\launch\\\" next", {"p", "C:\\launch\" next"}},  // a trailing backslash escapes the quote
      {"p a\\", {"p", "a\\"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    EXPECT_EQ(SplitCommandLine(c.Line), c.Expected);
  }
}

QUORB_TEST_CHILD(WriteArgs) {
  char cwd[4096];
  std::ofstream out(args.at(0), std::ios::binary);
  out << (getcwd(cwd, sizeof cwd) ? cwd : "?") << '\n';
  for (size_t i = 1; i < args.size(); ++i) out << '[' << args[i] << "]\n";
  return 0;
}

TEST(CreateProcessTest, ArgumentsPassExactlyAndWaitingWaits) {
  ScratchDir dir;
  const std::string out = dir / "args.txt";
  const std::string line = Quoted(testutil::SelfPath()) + " --child=WriteArgs " + Quoted(out) +
                           " \"a b\" c\\\"d e\\\\f \"\" \"\xC4\x8D \\\\\"";
  TProcessInfo info;
  ASSERT_TRUE(CreateProcess(line, dir.Path(), info));
  EXPECT_GT(info.Pid, 0);
  WaitForInputIdle(info);
  const pid_t pid = info.Pid;
  // The status is a waitpid-style value, read with WIFEXITED and WEXITSTATUS.
  const int status = WaitForProcess(info);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(out), dir.Path() + "\n[a b]\n[c\"d]\n[e\\\\f]\n[]\n[\xC4\x8D \\]\n");
  // Collected: nothing is left to wait for.
  int st;
  EXPECT_EQ(waitpid(pid, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(CreateProcessTest, ProgramsThatCannotRun) {
  ScratchDir dir;
  WriteFile(dir / "data.txt", "no program");
  std::filesystem::create_directory(dir / "folder");
  const std::string lines[] = {
      "",
      Quoted(dir / "missing"),
      Quoted(dir / "data.txt"),     // not executable
      Quoted(dir / "folder"),
      "quorb-no-such-program-anywhere",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    TProcessInfo info;
    // Each of these fails with Pid left at 0: an empty line, a missing file, a non-executable
    // file, a folder, and a bare name found on no PATH entry.
    EXPECT_FALSE(CreateProcess(line, "", info));
    EXPECT_EQ(info.Pid, 0);
  }
  TProcessInfo info;
  // A working folder that does not exist fails even for a program that runs.
  EXPECT_FALSE(CreateProcess("/bin/true", dir / "no-such-folder", info));
}

TEST(CreateProcessTest, ProgramPathWithoutRegardToCase) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "Setup");
  WriteScript(dir / "Setup/IBSetup.sh", "echo \"$1\" > \"$2\"");
  TProcessInfo info;
  // Both the folder and the file name differ in case from what exists on disk.
  ASSERT_TRUE(CreateProcess(Quoted(dir / "SETUP/ibsetup.SH") + " ok " + Quoted(dir / "r.txt"), "", info));
  WaitForProcess(info);
  EXPECT_EQ(ReadFile(dir / "r.txt"), "ok\n");
}

TEST(CreateProcessTest, BareNameSearchedAlongPath) {
  ScratchDir dir;
  // PATH begins with a missing folder and an empty entry, so the search must get past both to
  // reach bin.
  testutil::ScopedEnv path("PATH", ("/nonexistent::" + dir / "bin"));
  std::filesystem::create_directory(dir / "bin");
  WriteScript(dir / "bin/quorb-probe", "pwd > \"$1\"");
  std::filesystem::create_directory(dir / "work");
  TProcessInfo info;
  ASSERT_TRUE(CreateProcess("quorb-probe " + Quoted(dir / "pwd.txt"), dir / "work", info));
  WaitForProcess(info);
  // The script's pwd proves the child ran in the given working folder.
  EXPECT_EQ(ReadFile(dir / "pwd.txt"), dir / "work\n");
}

TEST(CreateProcessTest, ProcessNotWaitedForIsCollected) {
  TProcessInfo info;
  ASSERT_TRUE(CreateProcess("/bin/sh -c \"exit 0\"", "", info));
  const pid_t pid = info.Pid;
  // CloseProcess clears Pid without waiting; the loop below allows up to 5 s for the pid to
  // vanish.
  CloseProcess(info);
  EXPECT_EQ(info.Pid, 0);
  // Once collected the pid no longer exists (a zombie would keep it).
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(RebootTest, RunsTheConfiguredCommand) {
  ScratchDir dir;
  {
    // Each call runs the command through the shell and appends one line, so two calls give two
    // lines; a command exiting 3 makes the call return false.
    testutil::ScopedEnv recorder("QUORB_REBOOT_COMMAND", "echo reboot >> " + Quoted(dir / "calls"));
    EXPECT_TRUE(ExitWindowsReboot());
    EXPECT_TRUE(ExitWindowsReboot());
    EXPECT_EQ(ReadFile(dir / "calls"), "reboot\nreboot\n");
  }
  testutil::ScopedEnv failing("QUORB_REBOOT_COMMAND", "exit 3");
  EXPECT_FALSE(ExitWindowsReboot());
}

TEST(ServiceTest, UnknownServiceIsNeitherStartedNorRunning) {
  EXPECT_FALSE(IsServiceRunning("quorb-no-such-unit-4711"));
  EXPECT_FALSE(StartService("quorb-no-such-unit-4711"));
  // A name that looks like an option, or an empty name, is reported as neither running nor
  // started.
  EXPECT_FALSE(IsServiceRunning("--version"));
  EXPECT_FALSE(StartService(""));
}
