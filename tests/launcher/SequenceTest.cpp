/*
 * Runs the launcher's install sequence end to end inside the TLauncherWorld fixture. Each test
 * builds an archive of fake setup programs with MakeArchive; their shell scripts may write result
 * files into the temporary folder. It then calls RunInstall and checks which programs ran (Called,
 * Calls), the form's resulting state, the message boxes recorded in FBoxes, and whether the
 * application was terminated. Table-driven tests call TearDown and SetUp between cases so each
 * case starts from a fresh world. IBSetup.LOG and K7Setup.LOG decide whether the product setup
 * runs, whether a restart is offered and which program is started last.
 */
#include <QCoreApplication>
#include <QProgressBar>
#include <QPushButton>

#include <chrono>
#include <thread>

#include "CmdLine.h"
#include "LauncherFixture.h"
#include "fMain.h"

namespace launchertest {
namespace {

// The exact text the restart question box must show; its two lines are joined by a bare \r, not
// \r\n.
constexpr const char* kRestartText =
    "Pro dokončení instalace je zapotřebí restartovat Váš počítač.\r"
    "Přejete si nyní restartovat počítač ?";

// Builds the script line a fake setup program runs: printf writes content into the named file in
// $TMPDIR. Escapes such as \r\n, written as \\r\\n in the C++ cases, reach printf as text, and
// printf turns them into CR and LF.
std::string WriteLog(const std::string& name, const std::string& content) {
  return "printf '" + content + "' > \"$TMPDIR/" + name + "\"";
}

using SequenceTest = TLauncherWorld;

// The first line of IBSetup.LOG decides the outcome. OK in any case, with or without a trailing CR
// LF, lets the product setup run. A leading blank, or OK only on line two, does not. REBOOT leads
// to one restart box. A missing file counts as failure. In every case the file is removed
// afterwards and the launcher ends hidden.
TEST_F(SequenceTest, DatabaseResultDecidesTheProductSetup) {
  struct Case {
    const char* Name;
    const char* IBLog;  // nullptr: the database setup leaves no result file
    bool ProductRuns;
    bool Restart;
  };
  const Case cases[] = {
      {"OK", "OK", true, false},
      {"ok with CR LF", "ok\\r\\n", true, false},
      {"blank before OK", " OK", false, false},
      {"REBOOT", "REBOOT\\r\\n", false, true},
      {"other text", "FAILED", false, false},
      {"OK on line 2 only", "\\rOK", false, false},
      {"missing result file", nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Resets the fixture world so that files, recorded calls and boxes from the previous case
    // cannot leak into this one.
    TearDown();
    SetUp();
    // A null IBLog gives IBSetup.exe an empty script, so it runs but leaves no IBSetup.LOG behind.
    MakeArchive({{"IBSetup.exe", c.IBLog ? WriteLog("IBSetup.LOG", c.IBLog) : ""},
                  {"K7Setup.exe", ""}});
    auto form = RunInstall();
    EXPECT_EQ(form->IBState(), 2);
    EXPECT_TRUE(Called("IBSetup.exe"));
    EXPECT_EQ(Called("K7Setup.exe"), c.ProductRuns);
    EXPECT_EQ(form->ContinueSetup(), c.ProductRuns);
    EXPECT_EQ(form->Restart(), c.Restart);
    // On failure, prints the text of the first recorded box to show what was asked.
    EXPECT_EQ(FBoxes.size(), c.Restart ? 1u : 0u) << (FBoxes.empty() ? "" : FBoxes[0].Text);
    EXPECT_FALSE(testutil::Exists(FTemp + "/IBSetup.LOG"));
    EXPECT_TRUE(form->isHidden());
    EXPECT_TRUE(FApplication.Terminated());
  }
}

// Each recorded call is the program name, its bracketed arguments and its working directory. hhupd
// gets /Q. Both setups get the medium folder plus a trailing slash as one argument; for example,
// an FMedium of /m gives "[/m/]". All three run in FTemp, in this order.
TEST_F(SequenceTest, CommandLinesQuoteEveryPathAndRunInTheTemporaryFolder) {
  MakeArchive({{"hhupd.exe", ""},
               {"IBSetup.exe", WriteLog("IBSetup.LOG", "OK")},
               {"K7Setup.exe", ""}});
  auto form = RunInstall();
  const std::string medium = "[" + FMedium + "/]";
  const std::vector<std::string> expected = {
      "hhupd.exe[/Q] cwd=" + FTemp,
      "IBSetup.exe" + medium + " cwd=" + FTemp,
      "K7Setup.exe" + medium + " cwd=" + FTemp,
  };
  const std::vector<std::string> calls = Calls();
  EXPECT_EQ(calls, expected);
}

// With the server already registered, the database setup is out of the picture. NoHelpUpdate alone
// decides whether hhupd.exe runs, and the product setup runs either way.
TEST_F(SequenceTest, NoHelpUpdateSkipsTheHelpUpdate) {
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "/NOHELPUPDATE" : "no switch");
    TearDown();
    SetUp();
    RegisterFirebird();
    NoHelpUpdate = skip;
    MakeArchive({{"hhupd.exe", ""}, {"K7Setup.exe", ""}});
    auto form = RunInstall();
    EXPECT_EQ(Called("hhupd.exe"), !skip);
    EXPECT_TRUE(Called("K7Setup.exe"));
  }
}

// A registered server leaves IBState at 0 and IBSetup.exe is never run, so its REBOOT result
// cannot cause a restart.
TEST_F(SequenceTest, RegisteredServerSkipsTheDatabaseSetup) {
  RegisterFirebird();
  MakeArchive({{"IBSetup.exe", WriteLog("IBSetup.LOG", "REBOOT")}, {"K7Setup.exe", ""}});
  auto form = RunInstall();
  EXPECT_EQ(form->IBState(), 0);
  EXPECT_FALSE(Called("IBSetup.exe"));
  EXPECT_TRUE(Called("K7Setup.exe"));
  EXPECT_TRUE(form->ContinueSetup());
  EXPECT_FALSE(form->Restart());
}

// When line one of K7Setup.LOG is OK (any case, CR LF or LF), line two becomes ProgramPath. That
// program is started only if it exists. After a failure, line two is not read and ProgramPath
// stays empty.
TEST_F(SequenceTest, ProductResultNamesTheProgramToStart) {
  // Paths in a folder of their own that outlives the per-case worlds.
  testutil::ScratchDir installed;
  const std::string program = installed / "k7.sh";
  const std::string mark = installed / "started";
  // The mark appears complete or not at all: the program is not waited for.
  testutil::WriteFile(program, "#!/bin/sh\npwd > '" + mark + ".part' && mv '" + mark + ".part' '" + mark + "'\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  struct Case {
    const char* Name;
    std::string K7Log;
    bool RunProgram;
    std::string ProgramPath;
    bool Started;
  };
  const Case cases[] = {
      {"OK and an existing program", "OK\\r\\n" + program + "\\r\\n", true, program, true},
      {"ok with LF only", "ok\\n" + program, true, program, true},
      {"OK and a missing program", "OK\\r\\n" + program + ".missing", true, program + ".missing", false},
      {"failure keeps line 2 unread", "FAILED\\r\\n" + program, false, "", false},
      {"no result file", "", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    // The mark lives outside the per-case world, so it is removed here. Otherwise an earlier
    // case's start would satisfy a later case's check.
    std::filesystem::remove(mark);
    RegisterFirebird();
    MakeArchive({{"K7Setup.exe", c.K7Log.empty() ? "" : WriteLog("K7Setup.LOG", c.K7Log)}});
    auto form = RunInstall();
    EXPECT_EQ(form->RunProgram(), c.RunProgram);
    EXPECT_EQ(form->ProgramPath(), c.ProgramPath);
    EXPECT_FALSE(testutil::Exists(FTemp + "/K7Setup.LOG"));
    EXPECT_TRUE(FApplication.Terminated());
    if (c.Started) {
      // The launcher does not wait for the program, so this polls for the mark.
      ASSERT_TRUE(testutil::WaitForFile(mark));
      // The final program runs from its own folder.
      EXPECT_EQ(testutil::ReadFile(mark), installed.Path() + "\n");
    } else {
      EXPECT_FALSE(testutil::Exists(mark));
    }
  }
}

// Both result files are removed even when the product setup reports a failure.
TEST_F(SequenceTest, BothResultFilesAreGoneAfterTheSequence) {
  MakeArchive({{"IBSetup.exe", WriteLog("IBSetup.LOG", "OK")},
               {"K7Setup.exe", WriteLog("K7Setup.LOG", "FAILED")}});
  auto form = RunInstall();
  EXPECT_TRUE(Called("K7Setup.exe"));
  EXPECT_FALSE(testutil::Exists(FTemp + "/IBSetup.LOG"));
  EXPECT_FALSE(testutil::Exists(FTemp + "/K7Setup.LOG"));
  // The unpacked setup programs stay where they were unpacked.
  EXPECT_TRUE(testutil::Exists(FTemp + "/IBSETUP.EXE"));
}

// Answering No writes no RunOnce entry, skips both the reboot and the product setup, and still
// ends the application.
TEST_F(SequenceTest, RestartAnsweredNoWritesNothing) {
  MakeArchive({{"IBSetup.exe", WriteLog("IBSetup.LOG", "REBOOT")}, {"K7Setup.exe", ""}});
  FAnswer = mrNo;
  auto form = RunInstall();
  ASSERT_EQ(FBoxes.size(), 1u);
  EXPECT_EQ(FBoxes[0].Caption, "Confirm");
  EXPECT_EQ(FBoxes[0].Text, kRestartText);
  EXPECT_EQ(FBoxes[0].Style, MB_YESNO | MB_ICONQUESTION);
  EXPECT_EQ(ReadRunOnce(), "");
  EXPECT_FALSE(Called("reboot"));
  EXPECT_FALSE(Called("K7Setup.exe"));
  EXPECT_TRUE(FApplication.Terminated());
}

// Answering Yes stores the launcher's own quoted path with /CONTINUE in RunOnce, so that after the
// restart the launcher resumes through ContinueAfterRestart; only then is reboot called.
TEST_F(SequenceTest, RestartAnsweredYesRegistersTheContinuationAndRestarts) {
  MakeArchive({{"IBSetup.exe", WriteLog("IBSetup.LOG", "REBOOT")}, {"K7Setup.exe", ""}});
  FAnswer = mrYes;
  auto form = RunInstall();
  ASSERT_EQ(FBoxes.size(), 1u);
  EXPECT_EQ(ReadRunOnce(), "\"" + ParamStr(0) + "\" /CONTINUE");
  EXPECT_TRUE(Called("reboot"));
  EXPECT_FALSE(Called("K7Setup.exe"));
  EXPECT_TRUE(FApplication.Terminated());
}

// QUORB_REGISTRY_DIR points the registry below a regular file, so the RunOnce write fails. A
// second box reports it with a stop icon, the reboot is skipped, and the launcher still ends
// hidden.
TEST_F(SequenceTest, RunOnceThatCannotBeWrittenEndsTheHiddenLauncherWithTheError) {
  MakeArchive({{"IBSetup.exe", WriteLog("IBSetup.LOG", "REBOOT")}});
  // A registry folder below a plain file can never be created.
  testutil::WriteFile(*FRoot / "plain", "");
  testutil::ScopedEnv registry("QUORB_REGISTRY_DIR", *FRoot / "plain/registry");
  FAnswer = mrYes;
  auto form = RunInstall();
  ASSERT_EQ(FBoxes.size(), 2u);
  EXPECT_EQ(FBoxes[1].Caption, "ZEDA K7 Setup");
  EXPECT_EQ(FBoxes[1].Text, "Failed to set data for 'ZEDAK7Setup'");
  EXPECT_EQ(FBoxes[1].Style, MB_OK | MB_ICONSTOP);
  EXPECT_FALSE(Called("reboot"));
  EXPECT_TRUE(form->isHidden());
  EXPECT_TRUE(FApplication.Terminated());
}

// The bar's maximum is the number of archive entries, and it advances by one for each unpacked
// file.
TEST_F(SequenceTest, ProgressAdvancesOncePerFile) {
  RegisterFirebird();
  MakeArchive({{"A.EXE", ""}, {"B.EXE", ""}, {"C.EXE", ""}});
  auto form = RunInstall();
  EXPECT_EQ(form->Progress->maximum(), 3);
  EXPECT_EQ(form->Progress->value(), 3);
  for (const char* name : {"A.EXE", "B.EXE", "C.EXE"}) EXPECT_TRUE(testutil::Exists(FTemp + "/" + name));
}

// With no entries, the bar keeps a nonzero range at its minimum, no box appears, and the sequence
// goes on to finish.
TEST_F(SequenceTest, EmptyArchiveGoesOnWithTheHelpUpdateStep) {
  RegisterFirebird();
  MakeArchive({});
  auto form = RunInstall();
  // An empty bar, not Qt's busy indicator (a range of 0 to 0).
  EXPECT_GT(form->Progress->maximum(), form->Progress->minimum());
  EXPECT_EQ(form->Progress->value(), form->Progress->minimum());
  EXPECT_TRUE(FBoxes.empty());
  EXPECT_TRUE(form->ContinueSetup());
  EXPECT_TRUE(FApplication.Terminated());
}

// Without MakeArchive, the SETUP.QBA on the medium cannot be read. The error is shown, and the
// launcher does not end: the window stays with the buttons hidden and the bar shown.
TEST_F(SequenceTest, MissingArchiveReportsTheReadErrorAndLeavesTheWindowOpen) {
  auto form = RunInstall();
  ASSERT_EQ(FBoxes.size(), 1u);
  EXPECT_EQ(FBoxes[0].Caption, "ZEDA K7 Setup");
  EXPECT_EQ(FBoxes[0].Text, "Stream read error.");
  EXPECT_TRUE(testutil::Exists(FMedium + "/SETUP.QBA"));
  EXPECT_FALSE(FApplication.Terminated());
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(form->btnInstall->isHidden());
  EXPECT_TRUE(form->btnCancel->isHidden());
  EXPECT_TRUE(form->Progress->isVisible());
}

// RunInstall(false) does not click Install. With ContinueAfterRestart set, the window's activation
// alone starts the sequence, and SequenceStarts counts exactly one start.
TEST_F(SequenceTest, ContinueStartsTheSequenceWithoutAClick) {
  RegisterFirebird();
  MakeArchive({{"K7Setup.exe", ""}});
  ContinueAfterRestart = true;
  auto form = RunInstall(false);
  QEvent activate(QEvent::WindowActivate);
  QCoreApplication::sendEvent(form.get(), &activate);
  ProcessEvents();
  EXPECT_TRUE(Called("K7Setup.exe"));
  EXPECT_EQ(form->SequenceStarts(), 1);
  EXPECT_TRUE(FApplication.Terminated());
}

// Without the switch, activation starts nothing: no call is made and the window keeps waiting.
TEST_F(SequenceTest, WithoutContinueTheWindowWaits) {
  RegisterFirebird();
  MakeArchive({{"K7Setup.exe", ""}});
  auto form = RunInstall(false);
  QEvent activate(QEvent::WindowActivate);
  QCoreApplication::sendEvent(form.get(), &activate);
  ProcessEvents();
  EXPECT_EQ(form->SequenceStarts(), 0);
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(FApplication.Terminated());
}

// 5000 bytes of 0x7f make an archive that fails to read. FOnBox simulates the window regaining
// focus as the error box closes, by resending activation and posting kQbContinueEvent. Neither
// that, ten event rounds nor a click on Install may start the sequence a second time or show a
// second box.
TEST_F(SequenceTest, DamagedArchiveWithContinueStartsTheSequenceOnce) {
  testutil::WriteFile(FMedium + "/SETUP.QBA", std::string(5000, '\x7f'));
  ContinueAfterRestart = true;
  TfrmMain* window = nullptr;
  // The error box closing over the window activates it again.
  FOnBox = [&window](const TBox&) {
    // window is set only after RunInstall returns, so boxes shown while the form is being created
    // are ignored.
    if (!window) return;
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(window, &activate);
    QCoreApplication::postEvent(window, new QEvent(kQbContinueEvent));
  };
  auto form = RunInstall(false);
  window = form.get();
  QEvent activate(QEvent::WindowActivate);
  QCoreApplication::sendEvent(window, &activate);
  for (int i = 0; i < 10; ++i) ProcessEvents();
  form->btnInstall->click();
  ProcessEvents();
  EXPECT_EQ(FBoxes.size(), 1u);
  EXPECT_EQ(form->SequenceStarts(), 1);
  EXPECT_FALSE(FApplication.Terminated());
  EXPECT_TRUE(form->isVisible());
}

}  // namespace
}  // namespace launchertest
