#include <sys/wait.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "LauncherFixture.h"
#include "Registry.h"
#include "fMain.h"

namespace launchertest {
namespace {

using ProgramTest = TLauncherWorld;

int RunCommand(const std::string& command) {
  const int status = std::system(("timeout 120 " + command).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// xvfb-run with a server of its own, its files in folder (no blank in the
// path trips it up there). Each test process starts looking for a free
// display at a number of its own: two that start together from the same
// number both find it free, and one of them loses the server.
std::string XvfbRun(const std::string& folder) {
  return "env TMPDIR=" + Quote(folder) + " xvfb-run -a -n " + std::to_string(100 + getpid() % 800) +
         " -s '-nolisten tcp'";
}

TEST_F(ProgramTest, SetupAloneBesideItsArchiveDoesTheWholeJob) {
  // The product setup names a program that it "installed".
  const std::string program = *FRoot / "installed.sh";
  const std::string mark = *FRoot / "started";
  // The mark appears complete or not at all: the program is not waited for.
  testutil::WriteFile(program, "#!/bin/sh\necho started > '" + mark + ".part' && mv '" + mark + ".part' '" + mark + "'\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  RegisterFirebird();
  MakeArchive({{"K7Setup.exe", "printf 'OK\\r\\n" + program + "\\r\\n' > \"$TMPDIR/K7Setup.LOG\""}});
  const std::string setup = FMedium + "/Setup";
  std::filesystem::copy_file(QUORB_SETUP_EXE, setup);
  testutil::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
  EXPECT_EQ(RunCommand(Quote(setup) + " /continue /NOHELPUPDATE"), 0);
  EXPECT_TRUE(Called("K7Setup.exe"));
  for (int i = 0; i < 100 && !testutil::Exists(mark); ++i) usleep(50000);
  EXPECT_TRUE(testutil::Exists(mark));
  EXPECT_FALSE(testutil::Exists(FTemp + "/K7Setup.LOG"));
}

// Setup is started from wherever the user stands: a library planted in the
// working folder under a system library's name is never loaded (an empty
// one would stop the loader with "file too short").
TEST_F(ProgramTest, LibrariesInTheWorkingFolderAreNotLoaded) {
  RegisterFirebird();
  MakeArchive({{"K7Setup.exe", ""}});
  const std::string setup = FMedium + "/Setup";
  std::filesystem::copy_file(QUORB_SETUP_EXE, setup);
  const std::string planted = *FRoot / "downloads";
  std::filesystem::create_directory(planted);
  for (const char* name : {"libQt6Widgets.so.6", "libQt6Core.so.6", "libz.so.1", "libstdc++.so.6", "libc.so.6"})
    testutil::WriteFile(planted + "/" + name, "");
  testutil::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
  EXPECT_EQ(RunCommand("sh -c 'cd \"$0\" && exec \"$1\" /CONTINUE /NOHELPUPDATE' " + Quote(planted) + " " + Quote(setup)), 0);
  EXPECT_TRUE(Called("K7Setup.exe"));
}

TEST_F(ProgramTest, ContinueStartsUnderAnXServerWithoutWindowManager) {
  // Nobody activates the window there; the continuation must not wait for it.
  RegisterFirebird();
  MakeArchive({{"K7Setup.exe", ""}});
  const std::string setup = FMedium + "/Setup";
  std::filesystem::copy_file(QUORB_SETUP_EXE, setup);
  testutil::ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
  ASSERT_EQ(access("/usr/bin/xvfb-run", X_OK), 0) << "scripts/deps.sh installs xvfb";
  // Qt's X11 plugin loads the D-Bus library, whose caches the leak checker
  // of the sanitizer build would report.
  const std::string suppressions = *FRoot / "lsan.supp";
  testutil::WriteFile(suppressions, "leak:libdbus-1.so\nleak:libfontconfig.so\n");
  testutil::ScopedEnv lsan("LSAN_OPTIONS", "suppressions=" + suppressions + ":print_suppressions=0");
  EXPECT_EQ(RunCommand(XvfbRun(FRoot->Path()) + " env TMPDIR=" + Quote(FTemp) + " " + Quote(setup) +
                       " /CONTINUE /NOHELPUPDATE"),
            0);
  EXPECT_TRUE(Called("K7Setup.exe"));
}

TEST_F(ProgramTest, TheWindowTitleIsExactlyTheCaption) {
  const std::string setup = FMedium + "/Setup";
  std::filesystem::copy_file(QUORB_SETUP_EXE, setup);
  testutil::ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
  ASSERT_EQ(access("/usr/bin/xvfb-run", X_OK), 0) << "scripts/deps.sh installs xvfb";
  const std::string suppressions = *FRoot / "lsan.supp";
  testutil::WriteFile(suppressions, "leak:libdbus-1.so\nleak:libfontconfig.so\n");
  testutil::ScopedEnv lsan("LSAN_OPTIONS", "suppressions=" + suppressions + ":print_suppressions=0");
  // The title as the X server holds it, read from the window of class Setup.
  const std::string title = *FRoot / "title.txt";
  testutil::WriteFile(*FRoot / "title.sh",
                      "\"$1\" & pid=$!\n"
                      "for i in $(seq 100); do\n"
                      "  id=$(xwininfo -root -tree | grep '(\"Setup\" \"Setup\")' | grep -v '\"Setup\":' | head -n 1 | "
                      "awk '{print $1}')\n"
                      "  [ -n \"$id\" ] && xprop -id \"$id\" _NET_WM_NAME | grep -q '= \"' && break\n"
                      "  sleep 0.1\n"
                      "done\n"
                      "LC_ALL=C.UTF-8 xprop -id \"$id\" _NET_WM_NAME > \"$2\"\n"
                      "kill $pid; wait $pid\nexit 0\n");
  EXPECT_EQ(RunCommand(XvfbRun(FRoot->Path()) + " env TMPDIR=" + Quote(FTemp) + " sh " +
                       Quote(*FRoot / "title.sh") + " " + Quote(setup) + " " + Quote(title)),
            0);
  EXPECT_EQ(testutil::ReadFile(title), "_NET_WM_NAME(UTF8_STRING) = \"ZEDA® K7 - Příprava instalace\"\n");
}

TEST_F(ProgramTest, RunOnceValuesAreDeletedThenRunInOrder) {
  const std::string log = *FRoot / "runonce.log";
  {
    TRegistry registry;
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey(kRunOnceKey, true));
    registry.WriteString("First", "/bin/sh -c \"echo first >> '" + log + "'\"");
    registry.WriteString("Second", "/bin/sh -c \"echo second >> '" + log + "'\"");
  }
  EXPECT_EQ(RunCommand(Quote(QUORB_QBRUNONCE_EXE)), 0);
  EXPECT_EQ(testutil::ReadFile(log), "first\nsecond\n");
  TRegistry registry(KEY_READ);
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(registry.OpenKey(kRunOnceKey, false));
  std::vector<std::string> names;
  registry.GetValueNames(names);
  EXPECT_TRUE(names.empty());
  // The next session start finds nothing more to run.
  EXPECT_EQ(RunCommand(Quote(QUORB_QBRUNONCE_EXE)), 0);
  EXPECT_EQ(testutil::ReadFile(log), "first\nsecond\n");
}

TEST_F(ProgramTest, RunOnceContinuesTheLauncherAfterARestart) {
  // The value the launcher writes, run by qbrunonce: the launcher starts
  // again with /CONTINUE and goes on with the product setup.
  RegisterFirebird();
  MakeArchive({{"K7Setup.exe", ""}});
  const std::string setup = FMedium + "/Setup";
  std::filesystem::copy_file(QUORB_SETUP_EXE, setup);
  {
    TRegistry registry;
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey(kRunOnceKey, true));
    registry.WriteString(kRunOnceValue, "\"" + setup + "\" /CONTINUE");
  }
  testutil::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
  EXPECT_EQ(RunCommand(Quote(QUORB_QBRUNONCE_EXE)), 0);
  EXPECT_TRUE(Called("K7Setup.exe"));
  EXPECT_EQ(ReadRunOnce(), "");
}

TEST_F(ProgramTest, InstallPutsTheAutostartEntryBesideTheProgram) {
  const std::string prefix = *FRoot / "prefix";
  ASSERT_EQ(RunCommand(Quote(QUORB_CMAKE_COMMAND) + " -DCMAKE_INSTALL_PREFIX=" + Quote(prefix) +
                       " -P " + Quote(QUORB_QBRUNONCE_INSTALL) + " > /dev/null"),
            0);
  const std::string entry = prefix + "/etc/xdg/autostart/qbrunonce.desktop";
  ASSERT_TRUE(testutil::Exists(entry));
  const std::string text = testutil::ReadFile(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=" + prefix + "/bin/qbrunonce\n"), std::string::npos) << text;
  EXPECT_EQ(access((prefix + "/bin/qbrunonce").c_str(), X_OK), 0);
}

}  // namespace
}  // namespace launchertest
