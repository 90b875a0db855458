// The launcher's one window: logo, version, progress bar and the two buttons,
// and the installation sequence that "Instalovat" runs.
#pragma once

#include <QDialog>
#include <QEvent>

#include <cstdint>
#include <string>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;

// Switches of the command line, set by the program entry.
extern bool ContinueAfterRestart;
extern bool NoHelpUpdate;

// Reads "/CONTINUE" and "/NOHELPUPDATE" from the command line's parameters.
void ReadLauncherSwitches();

// The private message that starts the installation without a click.
inline constexpr int WM_QBCONTINUE = 0x0778;
inline constexpr QEvent::Type kQbContinueEvent = static_cast<QEvent::Type>(QEvent::User + WM_QBCONTINUE);

inline constexpr const char* kRunOnceKey = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr const char* kRunOnceValue = "ZEDAK7Setup";

// Runs a command line whose first item is the full path of a program, with
// that program's folder as the current folder for the time of the start.
bool QbExecLocalFile(const std::string& commandLine, bool hidden, bool wait);

class TfrmMain : public QDialog {
  Q_OBJECT

public:
  explicit TfrmMain(QWidget* parent = nullptr);
  ~TfrmMain() override;

  QLabel* imgLogo;
  QLabel* lblVersion;
  QProgressBar* Progress;
  QPushButton* btnInstall;
  QPushButton* btnCancel;

  void btnInstallClick();
  void btnCancelClick();
  void FilerExtractFile(const std::string& fileName, bool& canExtract);

  uint8_t IBState() const { return FIBState; }
  bool ContinueSetup() const { return FContinueSetup; }
  bool RunProgram() const { return FRunProgram; }
  bool Restart() const { return FRestart; }
  const std::string& ProgramPath() const { return FProgramPath; }
  std::vector<std::string>& TempFiles() { return FTempFiles; }
  // How many times the sequence has begun in this process (0 or 1).
  int SequenceStarts() const { return FSequenceStarts; }

  // The folder that holds SETUP.QBA: the executable's folder, unless set.
  const std::string& LauncherFolder() const { return FLauncherFolder; }
  void SetLauncherFolder(const std::string& folder) { FLauncherFolder = folder; }

protected:
  bool event(QEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void reject() override;

private:
  void FormCreate();
  void FormShow();
  void FormActivate();
  // Posts WM_QBCONTINUE under /CONTINUE, once per process.
  void PostContinue();
  void WMQbContinue();
  // Runs an event handler; what escapes it goes to the application's handler.
  template <typename F>
  void Guarded(F handler);
  void HideWindow();
  void InstallSequence();
  bool RunUnpackedProgram(const std::string& tempFolder, const std::string& name,
                          const std::string& arguments);

  uint8_t FIBState = 0;
  std::vector<std::string> FTempFiles;
  std::string FProgramPath;
  bool FContinueSetup = false;
  bool FRunProgram = false;
  bool FRestart = false;
  int FSequenceStarts = 0;
  bool FContinuePosted = false;
  bool FWindowHidden = false;
  std::string FLauncherFolder;
};
