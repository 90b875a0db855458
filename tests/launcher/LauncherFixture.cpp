/*
 * Sets up and tears down the launcher test world. It creates one offscreen Qt application and a
 * scratch root with a medium and temporary folder whose names contain blanks, a registry folder
 * and a call log. Environment overrides are held by ScopedEnv objects, and a TApplication dialog
 * hook records every box and answers it. Fake setup programs are shell scripts that log their
 * name, arguments and working folder before running their body. MakeArchive packs them into the
 * medium's SETUP.QBA, and Calls and Called read the log back.
 */
#include "LauncherFixture.h"

#include <QApplication>
#include <QCoreApplication>
#include <QPushButton>

#include <cstdlib>
#include <sstream>

#include "Registry.h"
#include "Streams.h"
#include "fMain.h"
#include "uStreams.h"

namespace launchertest {

void EnsureQtApplication() {
  // These are statics because Qt requires argc and argv to stay valid for the whole life of the
  // QApplication.
  static int argc = 1;
  static char name[] = "launcherTests";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance()) return;
  // The platform is set before the application exists, since the platform plugin is chosen at
  // construction.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Never destroyed: Qt's objects must outlive every static of the process.
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
  // Closing a test's window must not end the event loop that later tests still use.
  QApplication::setQuitOnLastWindowClosed(false);
}

void TLauncherWorld::SetUp() {
  EnsureQtApplication();
  FRoot = std::make_unique<testutil::ScratchDir>();
  // Blanks in both folders show that every path on a command line is quoted.
  FMedium = *FRoot / "my medium";
  FTemp = *FRoot / "te mp";
  FRegistry = *FRoot / "registry";
  FCallLog = *FRoot / "calls.log";
  for (const std::string& folder : {FMedium, FTemp, FRegistry, *FRoot / "src"}) {
    std::filesystem::create_directories(folder);
  }
  FEnv.push_back(std::make_unique<testutil::ScopedEnv>("TMPDIR", FTemp));
  FEnv.push_back(std::make_unique<testutil::ScopedEnv>("QUORB_REGISTRY_DIR", FRegistry));
  // A restart request appends "reboot[]" to the call log, so Called("reboot") detects it.
  FEnv.push_back(std::make_unique<testutil::ScopedEnv>(
      "QUORB_REBOOT_COMMAND", "echo 'reboot[]' >> '" + FCallLog + "'"));
  // No client library of a real server may decide the probe.
  FEnv.push_back(std::make_unique<testutil::ScopedEnv>("PATH", "/usr/bin:/bin"));
  ContinueAfterRestart = false;
  NoHelpUpdate = false;
  FBoxes.clear();
  // The global Application pointer is swapped for this fixture's object and put back in TearDown.
  FApplication = TApplication();
  FSavedApplication = Application;
  Application = &FApplication;
  FApplication.SetTitle("ZEDA K7 Setup");
  FApplication.SetDialogFunc([this](const std::string& caption, const std::string& text,
                                    uint32_t style) {
    FBoxes.push_back({caption, text, style});
    if (FOnBox) FOnBox(FBoxes.back());
    // The low four style bits give the button set. Yes/No boxes get FAnswer (mrNo unless a test
    // sets it), and every other box gets mrOk.
    return (style & 0xF) == MB_YESNO ? FAnswer : mrOk;
  });
}

void TLauncherWorld::TearDown() {
  Application = FSavedApplication;
  ContinueAfterRestart = false;
  NoHelpUpdate = false;
  FEnv.clear();
  FRoot.reset();
}

std::string TLauncherWorld::FakeProgram(const std::string& name, const std::string& body) const {
  const std::string path = *FRoot / ("src/" + name);
  // Each argument is printed in brackets and kept whole. A call with the argument "a b" from /x
  // logs "name[a b] cwd=/x".
  testutil::WriteFile(path,
                      "#!/bin/sh\n"
                      "{ printf '%s' '" + name + "'; for a in \"$@\"; do printf '[%s]' \"$a\"; done;"
                      " printf ' cwd=%s\\n' \"$(pwd)\"; } >> '" + FCallLog + "'\n" + body + "\n");
  return path;
}

void TLauncherWorld::MakeArchive(const std::map<std::string, std::string>& programs) {
  TQbArchiveFiler filer(FMedium + "/SETUP.QBA", fmCreate);
  filer.OpenWrite();
  for (const auto& [name, body] : programs) filer.AddFile(FakeProgram(name, body), name, true);
  filer.Close();
}

void TLauncherWorld::RegisterFirebird() {
  TRegistry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(registry.OpenKey("SOFTWARE\\Borland\\InterBase\\CurrentVersion", true));
  registry.WriteString("Version", "WI-V6.2.972 Firebird 1.0");
}

std::vector<std::string> TLauncherWorld::Calls() const {
  std::vector<std::string> lines;
  if (!testutil::Exists(FCallLog)) return lines;
  std::istringstream in(testutil::ReadFile(FCallLog));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool TLauncherWorld::Called(const std::string& name) const {
  for (const std::string& line : Calls()) {
    // The name must be followed by "[" or by the blank before "cwd=" of a call without arguments.
    // This way "K7Setup.exe" does not match a longer name that starts with it.
    if (line.rfind(name + "[", 0) == 0 || line.rfind(name + " ", 0) == 0) return true;
  }
  return false;
}

std::string TLauncherWorld::ReadRunOnce() const {
  TRegistry registry(KEY_READ);
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  // A missing RunOnce key reads as an empty string.
  if (!registry.OpenKey(kRunOnceKey, false)) return "";
  return registry.ReadString(kRunOnceValue);
}

std::unique_ptr<TfrmMain> TLauncherWorld::RunInstall(bool click) {
  auto form = std::make_unique<TfrmMain>();
  form->SetLauncherFolder(FMedium);
  form->show();
  // Events are processed before and after the click, so the window is shown first and the work the
  // click triggers has run before the form is returned.
  ProcessEvents();
  if (click) form->btnInstall->click();
  ProcessEvents();
  return form;
}

void TLauncherWorld::ProcessEvents() {
  // Several passes also run events that handlers posted during an earlier pass.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

}  // namespace launchertest

// fontconfig keeps a cache for the life of the process that it never frees;
// the leak checker of sanitised builds is told so, and nothing else.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
