#include "fMain.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>

#include <algorithm>

#include "CmdLine.h"
#include "Files.h"
#include "Forms.h"
#include "JpegImage.h"
#include "Process.h"
#include "Registry.h"
#include "Streams.h"
#include "SysUtils.h"
#include "TextFile.h"
#include "uFunc.h"
#include "uIBUtils.h"
#include "uMixFunc.h"
#include "uStreams.h"
#include "uVers.h"

bool ContinueAfterRestart = false;
bool NoHelpUpdate = false;

namespace {

constexpr const char* kCaption = "ZEDA® K7 - Příprava instalace";
constexpr const char* kRestartQuestion =
    "Pro dokončení instalace je zapotřebí restartovat Váš počítač.\r"
    "Přejete si nyní restartovat počítač ?";

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The design font of the window: 8 points at the design's 96 dots per inch.
QFont DesignFont(bool bold) {
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setPixelSize(11);
  font.setBold(bold);
  return font;
}

// Line 1 of a result file, or of line 1 and line 2 when line 1 is "OK".
struct TResultFile {
  bool Found = false;
  std::string Line1;
  std::string Line2;
};

TResultFile ReadResultFile(const std::string& fileName, bool secondLineAfterOk) {
  TResultFile result;
  if (!FileExists(fileName)) return result;
  result.Found = true;
  TTextFile file(fileName);
  file.ReadLn(result.Line1);
  if (secondLineAfterOk && CompareText(result.Line1, "OK") == 0) file.ReadLn(result.Line2);
  file.CloseFile();
  DeleteFiles(fileName);
  return result;
}

}  // namespace

void ReadLauncherSwitches() {
  for (int i = 1; i <= ParamCount(); ++i) {
    const std::string param = ParamStr(i);
    if (CompareText(param, "/CONTINUE") == 0) ContinueAfterRestart = true;
    if (CompareText(param, "/NOHELPUPDATE") == 0) NoHelpUpdate = true;
  }
}

bool QbExecLocalFile(const std::string& commandLine, bool hidden, bool wait) {
  const std::vector<std::string> items = SplitCommandLine(commandLine);
  const std::string savedDir = GetCurrentDir();
  if (!items.empty()) SetCurrentDir(ExtractFilePath(items.front()));
  const bool result = QbExecFile(commandLine, hidden, wait);
  SetCurrentDir(savedDir);
  return result;
}

template <typename F>
void TfrmMain::Guarded(F handler) {
  try {
    handler();
  } catch (...) {
    Application->HandleException();
    // Once the sequence has hidden the window nobody could end the process.
    if (FWindowHidden) Application->Terminate();
  }
}

TfrmMain::TfrmMain(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      imgLogo(new QLabel(this)),
      lblVersion(new QLabel(this)),
      Progress(new QProgressBar(this)),
      btnInstall(new QPushButton(QStringLiteral("Instalovat"), this)),
      btnCancel(new QPushButton(QStringLiteral("Konec"), this)),
      FLauncherFolder(ExtractFilePath(ParamStr(0))) {
  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(QString::fromUtf8(kCaption));
  setFont(DesignFont(false));
  setFixedSize(380, 273);
  setSizeGripEnabled(false);

  imgLogo->setObjectName(QStringLiteral("imgLogo"));
  imgLogo->setGeometry(0, 0, 380, 235);

  lblVersion->setObjectName(QStringLiteral("lblVersion"));
  lblVersion->setGeometry(149, 215, 87, 13);
  lblVersion->setFont(DesignFont(true));
  QPalette palette = lblVersion->palette();
  palette.setColor(QPalette::WindowText, Qt::white);
  lblVersion->setPalette(palette);
  lblVersion->setAutoFillBackground(false);
  lblVersion->setText(QStringLiteral("Verze 0.00.000"));

  Progress->setObjectName(QStringLiteral("Progress"));
  Progress->setGeometry(0, 244, 380, 21);
  Progress->setRange(0, 100);
  Progress->setValue(0);
  Progress->setTextVisible(false);
  Progress->hide();

  btnInstall->setObjectName(QStringLiteral("btnInstall"));
  btnInstall->setGeometry(116, 243, 75, 25);
  btnInstall->setDefault(true);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  btnCancel->setGeometry(198, 243, 75, 25);
  setTabOrder(btnInstall, btnCancel);
  setTabOrder(btnCancel, Progress);
  btnInstall->setFocus();

  connect(btnInstall, &QPushButton::clicked, this, [this] { Guarded([this] { btnInstallClick(); }); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { Guarded([this] { btnCancelClick(); }); });

  if (const QScreen* screen = this->screen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }

  // An error of the window's creation (the database server's probe reading a
  // value of the wrong type, say) is reported like any handler's; the window
  // stays and waits for the user.
  Guarded([this] { FormCreate(); });
  // Taken last, when the window is about to be shown: the program's start
  // decodes it on a thread of its own meanwhile.
  imgLogo->setPixmap(QPixmap::fromImage(LogoImage()));
}

TfrmMain::~TfrmMain() = default;

void TfrmMain::FormCreate() {
  lblVersion->setText(QString::fromUtf8("Verze " + QbGetVersionString()));
  // The label sizes itself to its text, as the design's AutoSize asks.
  lblVersion->resize(std::max(87, lblVersion->sizeHint().width()),
                     std::max(13, lblVersion->sizeHint().height()));
  FIBState = IsIBInstalled();
  FTempFiles.clear();
}

void TfrmMain::FormShow() { imgLogo->repaint(); }

void TfrmMain::FormActivate() { PostContinue(); }

void TfrmMain::PostContinue() {
  // Posted once: an error box closing over the window activates it again,
  // and that must not start another installation.
  if (ContinueAfterRestart && !FContinuePosted) {
    FContinuePosted = true;
    QCoreApplication::postEvent(this, new QEvent(kQbContinueEvent));
  }
}

void TfrmMain::WMQbContinue() { btnInstall->click(); }

void TfrmMain::btnCancelClick() { Application->Terminate(); }

void TfrmMain::FilerExtractFile(const std::string&, bool&) {
  Progress->setValue(Progress->value() + 1);
}

bool TfrmMain::event(QEvent* e) {
  if (e->type() == kQbContinueEvent) {
    Guarded([this] { WMQbContinue(); });
    return true;
  }
  if (e->type() == QEvent::WindowActivate) Guarded([this] { FormActivate(); });
  return QDialog::event(e);
}

void TfrmMain::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  Guarded([this] { FormShow(); });
  // Without a window manager, or with one that keeps a window opened at
  // session start from taking the focus, the window is never activated; the
  // continuation after a restart must not wait for that.
  PostContinue();
}

void TfrmMain::closeEvent(QCloseEvent* e) {
  e->accept();
  Application->Terminate();
}

void TfrmMain::reject() {
  // Esc presses "Konec" only while that button is there to press.
  if (btnCancel->isVisibleTo(this) && btnCancel->isEnabled()) btnCancel->click();
}

void TfrmMain::HideWindow() {
  FWindowHidden = true;
  hide();
}

bool TfrmMain::RunUnpackedProgram(const std::string& tempFolder, const std::string& name,
                                  const std::string& arguments) {
  const std::string program = tempFolder + name;
  if (FileExists(program)) SetFileExecutable(ResolvePath(program));
  return QbExecLocalFile(Quoted(program) + " " + arguments, false, true);
}

void TfrmMain::btnInstallClick() {
  // However often the window is activated or the button clicked, one
  // installation per process.
  if (FSequenceStarts > 0) return;
  ++FSequenceStarts;
  InstallSequence();
}

void TfrmMain::InstallSequence() {
  Application->ProcessMessages();
  btnInstall->hide();
  btnCancel->hide();
  Progress->show();

  const std::string launcherFolder = QbCorrectPath(FLauncherFolder);
  // Without a temporary folder that only this user controls, the programs
  // would be unpacked and run from wherever an empty path leads.
  const std::string systemTemp = QbGetTempDir();
  if (systemTemp.empty()) RaiseInOutError(3);
  const std::string tempFolder = QbCorrectPath(systemTemp);
  {
    TQbArchiveFiler filer(launcherFolder + "SETUP.QBA", fmOpenRead | fmShareDenyWrite);
    // A range of 0 to 0 would turn the bar into a busy indicator; an archive
    // without entries shows an empty bar.
    Progress->setMaximum(std::max(1, filer.GetFilenames().Count()));
    filer.OnExtractFile = [this](TObject*, const std::string& fileName, bool& canExtract) {
      FilerExtractFile(fileName, canExtract);
    };
    filer.ExtractAllFiles(systemTemp);
  }

  if (!NoHelpUpdate) RunUnpackedProgram(tempFolder, "hhupd.exe", "/Q");

  if (FIBState == 0) {
    FContinueSetup = true;
  } else {
    HideWindow();
    RunUnpackedProgram(tempFolder, "IBSetup.exe", Quoted(launcherFolder));
    const TResultFile result = ReadResultFile(tempFolder + "IBSetup.LOG", false);
    if (result.Found) {
      FContinueSetup = CompareText(result.Line1, "OK") == 0;
      FRestart = CompareText(result.Line1, "REBOOT") == 0;
    }
  }

  if (FContinueSetup) {
    HideWindow();
    RunUnpackedProgram(tempFolder, "K7Setup.exe", Quoted(launcherFolder));
    const TResultFile result = ReadResultFile(tempFolder + "K7Setup.LOG", true);
    FRunProgram = result.Found && CompareText(result.Line1, "OK") == 0;
    if (FRunProgram) FProgramPath = result.Line2;
  }

  for (const std::string& name : FTempFiles) DeleteFile(tempFolder + name);

  if (FRestart) {
    if (MessageDlg(kRestartQuestion, mtConfirmation, mbYes | mbNo, 0) == mrYes) {
      TRegistry registry;
      registry.SetRootKey(HKEY_LOCAL_MACHINE);
      registry.OpenKey(kRunOnceKey, true);
      registry.WriteString(kRunOnceValue, Quoted(ParamStr(0)) + " /CONTINUE");
      ExitWindowsReboot();
    }
  } else if (FRunProgram && FileExists(FProgramPath)) {
    HideWindow();
    QbExecLocalFile(Quoted(FProgramPath), false, false);
  }

  Application->Terminate();
}
