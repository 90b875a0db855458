// Shared pieces of the launcher tests: the Qt application, environment
// variables set for one test, and a medium with a setup archive of fake
// setup programs (shell scripts that log how they were called).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Forms.h"
#include "TestUtil.h"

class TfrmMain;

namespace launchertest {

// Creates the Qt application once per test process (offscreen).
void EnsureQtApplication();

// One box the window asked for, as the dialog hook saw it.
struct TBox {
  std::string Caption;
  std::string Text;
  uint32_t Style;
};

// A scratch world for one run of the sequence: the medium (launcher folder),
// the temporary folder, the registry folder and the call log of the fake
// programs. The launcher's switches are reset and restored around the test.
class TLauncherWorld : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // A shell script that appends "name[arg]...[arg] cwd=FOLDER" to the call
  // log and then runs body.
  std::string FakeProgram(const std::string& name, const std::string& body = "") const;
  // Writes SETUP.QBA into the medium from name → script body.
  void MakeArchive(const std::map<std::string, std::string>& programs);
  // HKEY_LOCAL_MACHINE with a Firebird server (probe state 0).
  void RegisterFirebird();
  // The lines of the call log.
  std::vector<std::string> Calls() const;
  bool Called(const std::string& name) const;
  std::string ReadRunOnce() const;

  // Creates the window on the medium, shows it and clicks "Instalovat".
  std::unique_ptr<TfrmMain> RunInstall(bool click = true);
  void ProcessEvents();

  std::unique_ptr<testutil::ScratchDir> FRoot;
  std::string FMedium;
  std::string FTemp;
  std::string FRegistry;
  std::string FCallLog;
  std::vector<std::unique_ptr<testutil::ScopedEnv>> FEnv;
  std::vector<TBox> FBoxes;
  // The answer to a Yes/No box.
  int32_t FAnswer = mrNo;
  // Runs inside the hook before it answers.
  std::function<void(const TBox&)> FOnBox;
  TApplication FApplication;
  TApplication* FSavedApplication = nullptr;
};

}  // namespace launchertest
